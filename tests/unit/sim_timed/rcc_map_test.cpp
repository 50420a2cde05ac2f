// RCC's register map as RM0433 gives it: every register at its offset, the RCC_xxx enable views
// that are the RCC_C1_xxx registers on this single-core chip, and the reserved offsets refused.
#include <string>
#include <vector>

#include "timed_fixture.h"

namespace timedtest {
namespace {

using simtest::mentions;

// RM0433's RCC registers, each by its offset.
constexpr uint32_t kRegisters[] = {
    0x000, 0x004, 0x008, 0x00C, 0x010, 0x018, 0x01C, 0x020, 0x028, 0x02C, 0x030, 0x034, 0x038,
    0x03C, 0x040, 0x044, 0x04C, 0x050, 0x054, 0x058, 0x060, 0x064, 0x068, 0x070, 0x074, 0x07C,
    0x080, 0x084, 0x088, 0x08C, 0x090, 0x094, 0x098, 0x09C, 0x0A0, 0x0A8, 0x0D0, 0x0D4, 0x0D8,
    0x0DC, 0x0E0, 0x0E4, 0x0E8, 0x0EC, 0x0F0, 0x0F4, 0x0FC, 0x100, 0x104, 0x108, 0x10C, 0x110,
    0x114, 0x118, 0x11C, 0x130, 0x134, 0x138, 0x13C, 0x140, 0x144, 0x148, 0x14C, 0x150, 0x154,
    0x15C, 0x160, 0x164, 0x168, 0x16C, 0x170, 0x174, 0x178, 0x17C,
};
// Reserved offsets among and after them.
constexpr uint32_t kReserved[] = {0x014, 0x024, 0x048, 0x05C, 0x06C, 0x078, 0x0A4, 0x0AC,
                                  0x0CC, 0x0F8, 0x120, 0x12C, 0x158, 0x180, 0x3FC};

class RccMapTest : public TimedTest {};

TEST_F(RccMapTest, EveryRegisterReadsAndEveryReservedOffsetIsRefused) {
  for (const uint32_t offset : kRegisters) {
    chip.read32(RCC_BASE + offset);
    EXPECT_TRUE(take_errors().empty()) << "offset " << offset;
  }
  for (const uint32_t offset : kReserved) {
    chip.read32(RCC_BASE + offset);
    EXPECT_TRUE(mentions(take_errors(), "unknown offset")) << "offset " << offset;
  }
}

// Each RCC_xxxENR and RCC_xxxLPENR view and its RCC_C1_xxx register 0x60 above hold one value.
TEST_F(RccMapTest, EnableViewsAreTheC1Registers) {
  for (uint32_t view = 0x0D4; view <= 0x11C; view += 4) {
    if (view == 0x0F8) continue;
    const uint32_t c1 = RCC_BASE + view + 0x60;
    chip.write32(RCC_BASE + view, 0xA5A50000 | view);
    EXPECT_EQ(chip.read32(c1), 0xA5A50000 | view) << "view " << view;
    chip.write32(c1, 0x5A5A0000 | view);
    EXPECT_EQ(chip.read32(RCC_BASE + view), 0x5A5A0000 | view) << "view " << view;
  }
}

// A vendor-HAL-style start of UART7: its clock through RCC_APB1LENR, then 2,000,000 baud.
TEST_F(RccMapTest, UartClockedThroughRccApb1lenrSends) {
  constexpr uint32_t RCC_APB1LENR = 0x580244E8;
  std::vector<uint8_t> sent;
  chip.on_uart_transmit(7, [&](uint64_t, uint8_t b) { sent.push_back(b); });
  chip.write32(RCC_APB1LENR, chip.read32(RCC_APB1LENR) | RCC_APB1LENR_UART7EN);
  EXPECT_NE(chip.read32(RCC_C1_APB1LENR) & RCC_APB1LENR_UART7EN, 0u);
  chip.write32(UART7_BASE + USART_BRR, 50);
  chip.write32(UART7_BASE + USART_CR1, USART_CR1_UE | USART_CR1_TE);
  chip.write32(UART7_BASE + USART_TDR, 0x5A);
  wait(10'000);
  EXPECT_EQ(sent, std::vector<uint8_t>{0x5A});
}

// The ready interrupts are not modelled: enabling one says so.
TEST_F(RccMapTest, ReadyInterruptEnableIsReportedAsNotModelled) {
  chip.write32(RCC_BASE + 0x060, 1u << 3);  // HSERDYIE
  EXPECT_TRUE(mentions(take_errors(), "RCC_CIER 0x00000008: the ready interrupts"));
  chip.write32(RCC_BASE + 0x064, 0);  // CIFR is read-only
  EXPECT_TRUE(mentions(take_errors(), "read-only register RCC_CIFR"));
}

}  // namespace
}  // namespace timedtest
