// A data read of flash while a flash word programs: it waits for the end of the operation when
// it reaches the busy bank (or its code must be fetched from it), and a data-cache hit shows
// the line's copy, stores included, whatever the array holds.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "emu/board.h"
#include "hw/regs.h"
#include "tests/unit/emu/thumb.h"

namespace {

using namespace std::chrono_literals;
using emu_test::Program;

constexpr uint32_t MSP_TOP = 0x20001000;
constexpr uint32_t RESULT = 0x20002000;
constexpr uint32_t BANK1_WORD = 0x08020000;
constexpr uint32_t BANK2_WORD = 0x08100000;
constexpr uint32_t STORED = 0x12345600;  // + the word's index in the flash word
constexpr uint32_t CCR_STKALIGN = 1u << 9;
constexpr std::chrono::nanoseconds WORD_PROGRAM = 130us;

struct ReadCase {
  std::string name;
  uint32_t target;  // the flash word programmed
  uint32_t read;    // the word read while it programs
  bool dcache;      // CCR.DC set first
  bool cached;      // `read` read once before the programming, allocating its line
  bool invalidate;  // DCIMVAC of `read` between the stores and the read
  bool failing;     // the flash word keeps its erased contents
  bool waits;       // the read completes only once the programming has ended
  uint32_t value;   // what the read returns
};

// The stores, the read and the branch between them are in one block of code in bank 1 after
// the literals are loaded, so the read is the only access that can wait, except the fetch of
// the block after it.
Program read_while_programming(const ReadCase& c) {
  const bool bank2 = c.target >= FLASH_BANK2_BASE;
  Program p(MSP_TOP);
  p.vector(1);
  if (c.dcache) p.store(SCB_CCR, CCR_STKALIGN | SCB_CCR_DC);
  p.store(bank2 ? FLASH_KEYR2 : FLASH_KEYR1, FLASH_KEY1);
  p.store(bank2 ? FLASH_KEYR2 : FLASH_KEYR1, FLASH_KEY2);
  p.store(bank2 ? FLASH_CR2 : FLASH_CR1, FLASH_CR_PG | (2u << FLASH_CR_PSIZE_Pos));
  p.ldr_const(0, c.read);
  p.ldr_const(2, c.target);
  p.ldr_const(3, STORED);
  p.ldr_const(4, RESULT);
  p.ldr_const(5, SCB_DCIMVAC);
  if (c.cached) p.ldr(1, 0, 0);
  for (unsigned i = 0; i < 8; ++i) {
    p.str(3, 2, 4 * i);
    p.adds(3, 1);
  }
  if (c.invalidate) p.str(0, 5, 0);
  p.ldr(1, 0, 0);
  p.str(1, 4, 0);
  p.spin();
  p.pool();
  return p;
}

class FlashRead : public testing::TestWithParam<ReadCase> {};

TEST_P(FlashRead, WaitsForTheBusyBankAndHitsShowTheCachedCopy) {
  const ReadCase& c = GetParam();
  emu::Options o;
  o.image = read_while_programming(c).image();
  emu::Board board(o);
  if (c.failing) board.chip().fail_program(c.target);
  board.power_on();
  const emu::RunResult r = board.run_for(WORD_PROGRAM / 2);
  if (c.waits) {
    EXPECT_GE(r.now_ns, static_cast<uint64_t>(WORD_PROGRAM.count()));
  } else {
    EXPECT_EQ(r.now_ns, static_cast<uint64_t>((WORD_PROGRAM / 2).count()));
  }
  board.run_for(1ms);
  EXPECT_EQ(board.read32(RESULT), c.value);
}

const ReadCase read_cases[] = {
    // name, target, read, dcache, cached, invalidate, failing, waits, value
    {"same_bank_uncached", BANK2_WORD, BANK2_WORD + 0x40, false, false, false, false, true,
     0xFFFFFFFF},
    {"other_bank_uncached", BANK2_WORD, 0x08000000, false, false, false, false, false, MSP_TOP},
    {"same_bank_cached_line", BANK2_WORD, BANK2_WORD + 0x40, true, true, false, false, false,
     0xFFFFFFFF},
    {"same_bank_cache_miss", BANK2_WORD, BANK2_WORD + 0x40, true, false, false, false, true,
     0xFFFFFFFF},
    // The code runs from bank 1: the block after the stores waits to be fetched.
    {"code_in_busy_bank", BANK1_WORD, BANK2_WORD, false, false, false, false, true, 0xFFFFFFFF},
    {"programmed_word_after_the_wait", BANK2_WORD, BANK2_WORD, false, false, false, false, true,
     STORED},
    {"failing_word_uncached", BANK2_WORD, BANK2_WORD, false, false, false, true, true, 0xFFFFFFFF},
    // Write-through: the stores updated the line, so the hit shows them over the erased array.
    {"failing_word_cached_line", BANK2_WORD, BANK2_WORD, true, true, false, true, false, STORED},
    {"failing_word_invalidated", BANK2_WORD, BANK2_WORD, true, true, true, true, true, 0xFFFFFFFF},
};

INSTANTIATE_TEST_SUITE_P(Cases, FlashRead, testing::ValuesIn(read_cases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
