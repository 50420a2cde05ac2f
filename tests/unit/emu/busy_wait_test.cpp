// A busy-wait skips time to the next change, but never past an interrupt that is due first:
// one raised by the very read that shows the wait is taken at once. An interrupt handler that
// reads the same register at every activation is no busy-wait, and neither is code that
// writes a register or the flash between its reads of one value.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>

#include "emu/board.h"
#include "hw/regs.h"
#include "tests/unit/emu/thumb.h"
#include "tests/unit/sim/clock_plan.h"

namespace {

using namespace std::chrono_literals;
using emu_test::Program;

constexpr uint32_t MSP_TOP = 0x20001000;
constexpr uint32_t TAKEN_AT = 0x20002000;  // TIM5_CNT when the handler ran
constexpr unsigned TIM5_IRQ = 50;
constexpr uint32_t ALARM_BASE = 1;  // counter ticks of 5 ns (200 MHz) from the timer's start
constexpr unsigned UART7_IRQ = 82;
constexpr uint32_t RX_NEXT = 0x20002400;   // where the handler stores the next received byte
constexpr uint32_t RX_BYTES = 0x20002500;  // one word per byte received

// TIM5's count now, stored at TAKEN_AT.
void store_time(Program& p) {
  p.ldr_const(0, TIM5_BASE + TIM_CNT);
  p.ldr(1, 0, 0);
  p.ldr_const(0, TAKEN_AT);
  p.str(1, 0, 0);
}

// Runs p for 2 ms with a UART7 byte due 1 ms in, the next change after its start; the TIM5 count
// it stored.
uint32_t time_taken(const Program& p) {
  emu::Options o;
  o.image = p.image();
  o.latency = 1ms;
  emu::Board board(o);
  board.power_on();
  simtest::run_clock_plan(board.chip());
  const uint8_t byte = 0x55;
  board.uart7_send(std::span(&byte, 1));
  board.run_for(2ms);
  return board.read32(TAKEN_AT);
}

// The timer starts, its compare is `alarm` ticks later; the thread then busy-waits on a register
// that never changes. A UART7 byte is due 1 ms later: the next change after the alarm.
Program alarm_during_busy_wait(uint32_t alarm) {
  Program p(MSP_TOP);
  p.vector(1);
  p.store(RCC_C1_APB1LENR, RCC_APB1LENR_TIM5EN);
  p.store(NVIC_ISER0 + 4 * (TIM5_IRQ / 32), 1u << (TIM5_IRQ % 32));
  p.store(TIM5_BASE + TIM_CCR1, alarm);
  p.store(TIM5_BASE + TIM_DIER, TIM_DIER_CC1IE);
  p.store(TIM5_BASE + TIM_CR1, TIM_CR1_CEN);
  p.ldr_const(0, RCC_C1_APB1LENR);
  const uint32_t wait = p.here();
  p.ldr(1, 0, 0);
  p.b(wait);
  p.pool();
  p.vector(16 + TIM5_IRQ);
  store_time(p);
  p.store(TIM5_BASE + TIM_DIER, 0);
  p.bx_lr();
  p.pool();
  return p;
}

// Alarms a tick apart fall on every instruction of the wait's first reads, the one that shows the
// wait among them.
TEST(BusyWait, TakesAnInterruptRaisedByItsReadBeforeSkipping) {
  for (uint32_t alarm = ALARM_BASE; alarm < ALARM_BASE + 48; ++alarm) {
    const uint32_t taken = time_taken(alarm_during_busy_wait(alarm));
    EXPECT_GE(taken, alarm) << "alarm " << alarm;
    EXPECT_LT(taken, alarm + 40) << "alarm " << alarm << ": taken late";
  }
}

// The thread sleeps; the UART7 handler reads ISR, then RDR in the next block, and stores the
// byte: at back-to-back bytes its ISR reads come a few instructions apart with one value.
Program receive_in_handler() {
  Program p(MSP_TOP);
  p.vector(1);
  p.store(RCC_C1_APB1LENR, RCC_APB1LENR_UART7EN);
  p.store(UART7_BASE + USART_BRR, 50);  // 2,000,000 baud
  p.store(UART7_BASE + USART_CR1, USART_CR1_UE | USART_CR1_RE | USART_CR1_RXNEIE);
  p.store(RX_NEXT, RX_BYTES);
  p.store(NVIC_ISER0 + 4 * (UART7_IRQ / 32), 1u << (UART7_IRQ % 32));
  const uint32_t sleep = p.here();
  p.wfi();
  p.b(sleep);
  p.pool();
  p.vector(16 + UART7_IRQ);
  p.ldr_const(0, UART7_BASE);
  p.ldr(1, 0, USART_ISR);
  p.b(p.here() + 2);
  p.ldr(1, 0, USART_RDR);
  p.ldr_const(2, RX_NEXT);
  p.ldr(3, 2, 0);
  p.str(1, 3, 0);
  p.adds(3, 4);
  p.str(3, 2, 0);
  p.bx_lr();
  p.pool();
  return p;
}

TEST(BusyWait, HandlerReadingTheSameRegisterAtEveryInterruptLosesNoByte) {
  emu::Options o;
  o.image = receive_in_handler().image();
  emu::Board board(o);
  board.power_on();
  board.run_for(100us);
  std::array<uint8_t, 64> sent;
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i + 1);
  board.uart7_send(sent);
  board.run_for(1ms);
  EXPECT_EQ(board.chip().peek(UART7_BASE + USART_ISR) & USART_ISR_ORE, 0u) << "overrun";
  ASSERT_EQ(board.read32(RX_NEXT), RX_BYTES + 4 * sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(board.read32(RX_BYTES + 4 * static_cast<uint32_t>(i)), sent[i]) << "byte " << i;
  }
}

// Between its reads of one unchanging register the thread stores to a peripheral register, or
// to the words of a flash word it programs (as the flash driver's loop does, which takes its
// time limit's start from TIM5 before every word). Nine reads of the value would be a busy-wait
// without the stores.
struct StoreBetweenReads {
  std::string name;
  uint32_t first_address;  // successive stores go to successive words from here
  uint32_t step;           // 0: all to the first address
};

class NoBusyWait : public testing::TestWithParam<StoreBetweenReads> {};

constexpr unsigned READS = 9;

Program store_between_reads(const StoreBetweenReads& c) {
  Program p(MSP_TOP);
  p.vector(1);
  p.store(RCC_C1_APB1LENR, RCC_APB1LENR_TIM5EN);
  p.store(TIM5_BASE + TIM_CR1, TIM_CR1_CEN);
  p.store(FLASH_KEYR2, FLASH_KEY1);
  p.store(FLASH_KEYR2, FLASH_KEY2);
  p.store(FLASH_CR2, FLASH_CR_PG);
  p.ldr_const(0, RCC_C1_APB1LENR);
  p.ldr_const(2, 0);
  // Each read ends its block, so that TIM5 shows the time it is made at.
  for (unsigned i = 0; i < READS; ++i) {
    p.ldr(1, 0, 0);
    if (i + 1 < READS) {
      p.ldr_const(3, c.first_address + i * c.step);
      p.str(2, 3, 0);
    }
    p.b(p.here() + 2);
  }
  store_time(p);
  p.spin();
  p.pool();
  return p;
}

// A skip would go to the UART7 byte 1 ms in, or to the flash word's end 130 us in; without one
// the reads take well under a microsecond.
TEST_P(NoBusyWait, WritesBetweenReadsKeepTheClock) {
  constexpr uint32_t TICKS_PER_US = 200;
  EXPECT_LT(time_taken(store_between_reads(GetParam())), 2 * TICKS_PER_US)
      << "time skipped while the CPU wrote";
}

INSTANTIATE_TEST_SUITE_P(
    Stores, NoBusyWait,
    testing::Values(StoreBetweenReads{"PeripheralRegister", TIM5_BASE + TIM_CCR1, 0},
                    StoreBetweenReads{"FlashWord", FLASH_BANK2_BASE, 4}),
    [](const testing::TestParamInfo<StoreBetweenReads>& info) { return info.param.name; });

}  // namespace
