// The real bootloader image on the emulated board, in fast mode on the virtual clock.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "emu/board.h"
#include "hw/regs.h"
#include "target_build.h"

namespace {

using namespace std::chrono_literals;

class RealImage : public ::testing::Test {
 protected:
  emu::Options options() const {
    emu::Options o;
    o.firmware = h7test::target_dir() / "h7boot.elf";
    return o;
  }
};

TEST_F(RealImage, BootsAndAnswersSync) {
  emu::Board board(options());
  std::vector<uint8_t> got;
  std::vector<std::string> errors;
  board.on_uart7([&](uint64_t, uint8_t b) { got.push_back(b); });
  board.on_event([&](const emu::Event& e) {
    if (std::holds_alternative<emu::ChipError>(e.what) ||
        std::holds_alternative<emu::Fault>(e.what))
      errors.push_back(e.json());
  });
  auto r = board.run_for(50ms);
  ASSERT_EQ(r.stop, emu::Stop::time) << r.message;
  board.uart7_send(std::vector<uint8_t>{0x21, 0x20});
  r = board.run_for(5ms);
  EXPECT_EQ(r.stop, emu::Stop::time) << r.message;
  EXPECT_EQ(got, (std::vector<uint8_t>{0x12, 0x10}));
  EXPECT_TRUE(errors.empty()) << errors.front();
}

// Once the kernel runs, VTOR points at the table's copy and every line enabled in the NVIC finds
// its own entry there, the one of the flash table: the copy is long enough for all of them.
TEST_F(RealImage, EveryEnabledInterruptFindsItsVectorInTheCopy) {
  emu::Board board(options());
  ASSERT_EQ(board.run_for(20ms).stop, emu::Stop::time);
  const uint32_t vtor = board.chip().peek(SCB_VTOR);
  EXPECT_NE(vtor, FLASH_ARRAY_BASE) << "VTOR still points at flash";
  unsigned enabled = 0;
  for (uint32_t irq = 0; irq < 168; ++irq) {
    if ((board.chip().peek(NVIC_ISER0 + irq / 32 * 4) & (1u << irq % 32)) == 0) continue;
    ++enabled;
    const uint32_t entry = 16 + irq;
    EXPECT_EQ(board.read32(vtor + 4 * entry), board.read32(FLASH_ARRAY_BASE + 4 * entry))
        << "IRQ " << irq;
  }
  EXPECT_EQ(enabled, 11u) << "the lines irqInit enables";
}

// With the fast-boot flag and a startable image the bootloader hands off at once, in the state
// it promises the application.
TEST_F(RealImage, FastBootHandsOffInThePromisedState) {
  emu::Options o = options();
  o.boot_flag = emu::BOOT_FLAG_FAST;
  emu::Board board(o);
  // An application: stack top, reset vector, six more non-erased words, and a branch to itself.
  constexpr uint32_t APP = 0x08020000, STACK = 0x20020000, ENTRY = APP + 0x200;
  auto flash = board.chip().flash();
  const uint32_t words[8] = {STACK,     ENTRY | 1, ENTRY | 1, ENTRY | 1,
                             ENTRY | 1, ENTRY | 1, ENTRY | 1, ENTRY | 1};
  std::memcpy(flash.data() + (APP - FLASH_ARRAY_BASE), words, sizeof words);
  flash[ENTRY - FLASH_ARRAY_BASE] = 0xFE;  // b .
  flash[ENTRY - FLASH_ARRAY_BASE + 1] = 0xE7;
  std::optional<emu::Handoff> handoff;
  board.on_event([&](const emu::Event& e) {
    if (const auto* h = std::get_if<emu::Handoff>(&e.what)) handoff = *h;
  });

  const emu::RunResult r = board.run_for(100ms);
  ASSERT_EQ(r.stop, emu::Stop::handoff) << r.message;
  ASSERT_TRUE(handoff);
  EXPECT_EQ(handoff->pc, ENTRY);
  EXPECT_EQ(handoff->msp, STACK);
  EXPECT_EQ(handoff->vtor, APP);
  EXPECT_EQ(handoff->basepri, 0x30u);
  EXPECT_EQ(handoff->primask, 1u);
  EXPECT_FALSE(handoff->icache);
  EXPECT_FALSE(handoff->dcache);
  EXPECT_EQ(handoff->apb1lenr, 0u);
  EXPECT_EQ(handoff->apb1henr, 0u);
  EXPECT_EQ(handoff->apb2enr, 0u);
  EXPECT_TRUE(handoff->flash_locked);
  EXPECT_TRUE(handoff->led_pin_high);
  EXPECT_EQ(board.chip().backup_register(0), 0u) << "the flag is cleared at start";
  EXPECT_EQ(board.run_for(10ms).stop, emu::Stop::time) << "the application runs on";
}

// Programming over UART7 goes through the flash controller: what the firmware programs is what
// the CPU then reads from flash.
TEST_F(RealImage, ProgramsFlashThroughTheController) {
  emu::Board board(options());
  std::vector<uint8_t> got;
  board.on_uart7([&](uint64_t, uint8_t b) { got.push_back(b); });
  const auto command = [&](std::vector<uint8_t> bytes, std::chrono::nanoseconds wait) {
    got.clear();
    board.uart7_send(bytes);
    board.run_for(wait);
    return got;
  };
  board.run_for(5ms);
  const std::vector<uint8_t> ok = {0x12, 0x10};
  ASSERT_EQ(command({0x21, 0x20}, 1ms), ok);
  for (uint8_t info : {1, 2, 4}) {  // device information: the host is then established
    ASSERT_EQ(command({0x22, info, 0x20}, 1ms).size(), 6u);
  }
  ASSERT_EQ(command({0x23, 0x20}, 20s), ok);  // erase
  std::vector<uint8_t> program = {0x27, 64};
  for (unsigned i = 0; i < 64; ++i) program.push_back(static_cast<uint8_t>(i * 7 + 1));
  program.push_back(0x20);
  ASSERT_EQ(command(program, 10ms), ok);
  ASSERT_EQ(command({0x29, 0x20}, 1s).size(), 6u);  // CRC: pending words are written out
  // The first 32 bytes are held back; the next flash word is in the array and seen by the CPU.
  EXPECT_EQ(board.read32(0x08020000), 0xFFFFFFFFu);
  EXPECT_EQ(board.read32(0x08020020), 0xF6EFE8E1u);
}

}  // namespace
