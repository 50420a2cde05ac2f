// Flash words with broken ECC: the host kit meets a read of one as the core does, and the flash
// driver's reads survive it, tell it, and treat such a word as neither blank nor programmable
// until an erase mends it.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>

#include "common/flash.h"
#include "flash_test_support.h"
#include "hw/mmio.h"
#include "hw/regs.h"
#include "kit/cpu.h"

namespace flashtest {
namespace {

using kit::host::Ended;

constexpr uint32_t BROKEN = 0x08060040;  // a flash word of page 3, erased data, broken ECC

bool dbeccerr(const sim::Chip& chip) {
  return ((chip.peek(FLASH_SR1) | chip.peek(FLASH_SR2)) & FLASH_SR_DBECCERR) != 0;
}

// Loads of the broken word: a HardFault unless FAULTMASK and SCB_CCR.BFHFNMIGN are both set.
struct LoadCase {
  const char* name;
  std::function<void()> firmware;
  Ended ended;
};

class BrokenWordLoad : public FlashBoard, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(BrokenWordLoad, FaultsUnlessTheCoreIgnoresIt) {
  board.chip.break_flash_word(BROKEN);
  EXPECT_EQ(board.run(GetParam().firmware, sec(1)), GetParam().ended);
  EXPECT_TRUE(dbeccerr(board.chip)) << "the read reached the flash";
}

INSTANTIATE_TEST_SUITE_P(
    Loads, BrokenWordLoad,
    ::testing::Values(LoadCase{"Plain", [] { mmio_read32(BROKEN + 8); }, Ended::hard_fault},
                      LoadCase{"ViewOverIt", [] { mmio_view(BROKEN - 16, 32); }, Ended::hard_fault},
                      LoadCase{"FaultmaskAlone",
                               [] {
                                 cpu_set_faultmask();
                                 mmio_read32(BROKEN);
                                 cpu_clear_faultmask();
                               },
                               Ended::hard_fault},
                      LoadCase{"BfhfnmignAlone",
                               [] {
                                 mmio_set_bits(SCB_CCR, SCB_CCR_BFHFNMIGN);
                                 mmio_read32(BROKEN);
                               },
                               Ended::hard_fault},
                      LoadCase{"FaultmaskAndBfhfnmign",
                               [] {
                                 mmio_set_bits(SCB_CCR, SCB_CCR_BFHFNMIGN);
                                 cpu_set_faultmask();
                                 mmio_read32(BROKEN + 28);
                                 cpu_clear_faultmask();
                               },
                               Ended::returned}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FlashBoard, ReadRunTellsABrokenWordAndLeavesTheCoreAsItWas) {
  board.chip.break_flash_word(BROKEN);
  const uint32_t ccr = board.chip.peek(SCB_CCR);
  const auto run = [](uint32_t from, uint32_t words) {
    stm32_flash_read_begin();
    for (uint32_t i = 0; i < words; i++) stm32_flash_read_word(from + 4 * i);
    return stm32_flash_read_end();
  };
  EXPECT_TRUE(call([&] { return run(BROKEN - 64, 16); }));  // up to the broken word
  EXPECT_FALSE(call([&] { return run(BROKEN - 64, 17); }));
  EXPECT_FALSE(dbeccerr(board.chip)) << "a run that met broken ECC clears the flag after it";
  EXPECT_TRUE(call([&] { return run(BROKEN + 32, 8); }));
  EXPECT_TRUE(call([&] { return run(FLASH_BANK2_BASE - 4, 2); }));
  board.chip.break_flash_word(FLASH_BANK2_BASE);
  EXPECT_FALSE(call([&] { return run(FLASH_BANK2_BASE - 4, 2); })) << "either bank";
  EXPECT_EQ(board.chip.peek(SCB_CCR), ccr);
  EXPECT_FALSE(board.host.cpu().faultmask);
}

// The status of the banks is looked at once per run, not per word.
TEST_F(FlashBoard, BlankCheckOfAPageLooksAtTheFlagsOnce) {
  EXPECT_TRUE(call([] { return stm32_flash_ispageerased(4); }));
  size_t status_reads = 0;
  for (const auto& a : board.chip.accesses()) {
    if (a.kind == Access::Kind::read && (a.addr == FLASH_SR1 || a.addr == FLASH_SR2))
      ++status_reads;
  }
  EXPECT_EQ(status_reads, 2u);
}

TEST_F(FlashBoard, BrokenWordIsNotBlankAndTheEraseMendsIt) {
  board.chip.break_flash_word(BROKEN);
  EXPECT_FALSE(call([] { return stm32_flash_ispageerased(3); }));
  EXPECT_TRUE(call([] { return stm32_flash_erasepage(3); }));
  EXPECT_FALSE(board.chip.flash_word_broken(BROKEN));
  EXPECT_TRUE(call([] { return stm32_flash_ispageerased(3); }));
}

TEST_F(FlashBoard, BrokenWordTakesNoProgram) {
  board.chip.break_flash_word(BROKEN);
  const std::array<uint32_t, 8> data = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::array<uint32_t, 8> erased = {~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u};
  EXPECT_FALSE(call([&] { return stm32_flash_write(BROKEN, data.data(), 32); }));
  EXPECT_FALSE(call([&] { return stm32_flash_write(BROKEN, erased.data(), 32); }))
      << "erased data in a broken word is not what was asked for";
  EXPECT_TRUE(flash_stores().empty());
  EXPECT_TRUE(both_banks_locked());
}

}  // namespace
}  // namespace flashtest
