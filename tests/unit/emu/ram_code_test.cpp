// Stores to RAM and code: a store that rewrites code in RAM is seen by the next run, as on the
// chip, and a store to flash goes to the flash controller wherever RAM stores have gone. The CPU
// emulator lets RAM stores skip its check for translated code only while all code has come from
// flash, and never lets flash stores skip the flash's write protection.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "emu/board.h"
#include "tests/unit/emu/thumb.h"

namespace {

using namespace std::chrono_literals;
using emu_test::Program;

constexpr uint32_t MSP_TOP = 0x20001000;
constexpr uint32_t RESULTS = 0x20002000;
constexpr uint32_t RAM_CODE = 0x24000000;      // AXI SRAM
constexpr uint32_t ERASED_FLASH = 0x08100000;  // bank 2, locked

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

TEST(RamCode, FlashStoresReachTheFlashControllerAfterRamStores) {
  Program p(MSP_TOP);
  p.vector(1);
  p.ldr_const(1, ERASED_FLASH);
  p.ldr(2, 1, 0);  // the page read before it is written
  for (unsigned i = 0; i < 2; ++i) {
    p.store(RESULTS + 4 * i, i + 1);
    p.store(ERASED_FLASH + 4 * i, 0x12345678);
  }
  p.spin();
  p.pool();

  emu::Options o;
  o.image = p.image();
  emu::Board board(o);
  std::vector<std::string> errors;
  board.on_event([&](const emu::Event& e) {
    if (const auto* c = std::get_if<emu::ChipError>(&e.what)) errors.push_back(c->message);
  });
  board.run_for(1ms);
  EXPECT_EQ(board.read32(RESULTS + 4), 2u);
  EXPECT_EQ(board.read32(ERASED_FLASH), 0xFFFFFFFFu);
  EXPECT_EQ(board.read32(ERASED_FLASH + 4), 0xFFFFFFFFu);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[1].find("bank 2 locked"), std::string::npos) << errors[1];
}

}  // namespace
