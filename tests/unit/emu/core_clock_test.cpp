// The emulated core runs at the CPU clock the chip's RCC gives: HSI's 64 MHz from reset, and
// half of it once the program sets D1CPRE to 2. Counted as instructions in fixed intervals of
// virtual time, before and after the change.
#include <gtest/gtest.h>

#include <cstdint>

#include "emu/board.h"
#include "hw/regs.h"
#include "tests/unit/emu/thumb.h"

namespace {

using emu_test::Program;

constexpr uint32_t MSP_TOP = 0x20001000;
constexpr uint32_t D1CPRE_DIV2 = 0x8u << 8;

TEST(CoreClock, InstructionsPerIntervalFollowTheCpuClock) {
  Program p(MSP_TOP);
  p.vector(1);
  // 64,000 turns of a two-instruction loop: 2 ms at 64 MHz.
  p.ldr_const(1, 64'000);
  const uint32_t countdown = p.here();
  p.h(0x3901);                                                                     // subs r1, #1
  p.h(static_cast<uint16_t>(0xD100 | ((countdown - (p.here() + 4)) / 2 & 0xFF)));  // bne
  // No wait state serves 32 MHz at VOS3; then the CPU clock halves.
  p.store(FLASH_ACR, 0);
  p.store(RCC_D1CFGR, D1CPRE_DIV2);
  const uint32_t busy = p.here();
  p.adds(2, 1);
  p.b(busy);
  p.pool();

  emu::Options o;
  o.image = p.image();
  emu::Board board(o);
  // The instructions run in [from_ns, to_ns).
  const auto count = [&](uint64_t from_ns, uint64_t to_ns) {
    board.run_until(from_ns);
    const uint64_t before = board.instructions();
    board.run_until(to_ns);
    return board.instructions() - before;
  };
  const uint64_t on_hsi = count(500'000, 1'500'000);
  const uint64_t halved = count(3'000'000, 4'000'000);
  EXPECT_NEAR(static_cast<double>(on_hsi), 64'000, 10) << "1 ms at 64 MHz";
  EXPECT_NEAR(static_cast<double>(halved), 32'000, 10) << "1 ms at 32 MHz";
  EXPECT_TRUE(board.chip().firmware_errors().empty());
}

}  // namespace
