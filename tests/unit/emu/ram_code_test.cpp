// Code run from RAM: a store that rewrites it is seen by the next run, as on the chip. The CPU
// emulator skips its check for translated code behind RAM stores only while all code has come
// from flash.
#include <gtest/gtest.h>

#include "emu/board.h"
#include "tests/unit/emu/thumb.h"

namespace {

using namespace std::chrono_literals;
using emu_test::Program;

constexpr uint32_t MSP_TOP = 0x20001000;
constexpr uint32_t RESULTS = 0x20002000;
constexpr uint32_t RAM_CODE = 0x24000000;  // AXI SRAM

// "movs r0, #n; bx lr" as one word.
constexpr uint32_t return_n(uint8_t n) {
  return 0x47702000u | n;
}

TEST(RamCode, RewrittenCodeRunsAsRewritten) {
  Program p(MSP_TOP);
  p.vector(1);
  p.ldr_const(4, RESULTS);
  p.ldr_const(5, RAM_CODE | 1);
  for (unsigned i = 0; i < 3; ++i) {
    p.store(RAM_CODE, return_n(static_cast<uint8_t>(i + 1)));
    p.blx(5);
    p.str(0, 4, 4 * i);
  }
  p.spin();
  p.pool();

  emu::Options o;
  o.image = p.image();
  emu::Board board(o);
  board.run_for(1ms);
  EXPECT_EQ(board.read32(RESULTS), 1u);
  EXPECT_EQ(board.read32(RESULTS + 4), 2u);
  EXPECT_EQ(board.read32(RESULTS + 8), 3u);
}

}  // namespace
