// Fault injection: failing erases and programs, a stuck bank, power cuts before and during a
// flash operation, and what survives the power-on that follows.
#include <cstring>
#include <stdexcept>
#include <string>

#include "chip_fixture.h"

namespace simtest {
namespace {

TEST_F(ChipTest, FailingPageKeepsItsContentThroughAnErase) {
  std::memset(chip.flash().data(), 0, FLASH_ARRAY_SIZE);
  chip.fail_erase(9);
  erase(9);
  erase(10);
  EXPECT_EQ(chip.peek(page_addr(9)), 0u);
  EXPECT_EQ(chip.peek(page_addr(10) - 4), 0u);
  EXPECT_TRUE(page_erased(10));
  EXPECT_EQ(chip.read32(FLASH_SR2) & FLASH_SR_BSY, 0u);
}

TEST_F(ChipTest, FailingFlashWordStaysErasedWhileItsNeighbourPrograms) {
  chip.fail_program(0x08020024);  // anywhere inside the flash word at 0x08020020
  program(0x08020020, kData);
  program(0x08020040, kData);
  EXPECT_EQ(read_word(0x08020020), kErased);
  EXPECT_EQ(read_word(0x08020040), kData);
}

TEST_F(ChipTest, StuckBankStaysBusyWhileTheOtherWorks) {
  chip.stick_busy(2);
  start_erase(12);
  at(3'600'000'000'000);
  EXPECT_EQ(chip.read32(FLASH_SR2) & (FLASH_SR_BSY | FLASH_SR_QW), FLASH_SR_BSY | FLASH_SR_QW);
  EXPECT_FALSE(chip.next_change_ns());
  program(0x08020000, kData);
  EXPECT_EQ(read_word(0x08020000), kData);
}

TEST_F(ChipTest, FaultsPersistAcrossPowerOnUntilCleared) {
  chip.fail_program(0x08020000);
  chip.power_on();
  program(0x08020000, kData);
  EXPECT_EQ(read_word(0x08020000), kErased);
  chip.clear_faults();
  program(0x08020000, kData);
  EXPECT_EQ(read_word(0x08020000), kData);
}

TEST_F(ChipTest, FaultArgumentsOutOfRangeThrow) {
  EXPECT_THROW(chip.fail_erase(16), std::out_of_range);
  EXPECT_THROW(chip.fail_program(0x08200000), std::out_of_range);
  EXPECT_THROW(chip.fail_program(0x07FFFFE0), std::out_of_range);
  EXPECT_THROW(chip.stick_busy(0), std::out_of_range);
  EXPECT_THROW(chip.stick_busy(3), std::out_of_range);
  EXPECT_THROW(chip.cut_power_before(0, 9), std::out_of_range);
}

// Three flash words then an erase: operations 0, 1, 2 and 3.
class PowerCutTest : public ChipTest {
 protected:
  static constexpr uint32_t kWords[3] = {0x08020000, 0x08020020, 0x08100000};

  void update() {
    std::memset(chip.flash().data() + 0x60000, 0, 0x20000);  // page 3 holds data
    for (uint32_t addr : kWords) {
      if (!chip.powered()) return;
      program(addr, kData);
    }
    if (chip.powered()) erase(3);
  }
};

TEST_F(PowerCutTest, CleanRunCountsEveryOperation) {
  update();
  EXPECT_TRUE(chip.powered());
  EXPECT_EQ(chip.flash_operations(), 4u);
}

TEST_F(PowerCutTest, CutBeforeAnOperationLeavesItUndoneAndTheChipDead) {
  for (uint32_t n = 0; n < 4; ++n) {
    SCOPED_TRACE(n);
    std::memset(chip.flash().data(), 0xFF, FLASH_ARRAY_SIZE);
    chip.power_on();
    const uint32_t base = chip.flash_operations();
    chip.cut_power_before(base + n);
    update();
    ASSERT_FALSE(chip.powered());
    EXPECT_EQ(chip.flash_operations(), base + n);
    for (uint32_t i = 0; i < 3; ++i)
      EXPECT_EQ(read_word(kWords[i]), i < n ? kData : kErased) << "word " << i;
    EXPECT_EQ(chip.peek(page_addr(3)), 0u);

    // Dead: reads give 0, writes and time change nothing, nothing is recorded.
    chip.set_trace(true);
    EXPECT_EQ(chip.read32(FLASH_CR1), 0u);
    chip.write32(GPIOD_BSRR, 1u << 26);
    chip.write32(0x40007800, 1);
    chip.barrier(sim::Access::Kind::dsb);
    EXPECT_FALSE(chip.next_change_ns());
    EXPECT_TRUE(chip.accesses().empty());
    EXPECT_TRUE(chip.firmware_errors().empty());
    chip.set_trace(false);

    // Power-on: registers rebuilt, flash kept, and the cut does not strike again.
    chip.power_on();
    EXPECT_TRUE(chip.powered());
    EXPECT_EQ(chip.read32(FLASH_CR1), 0x31u);
    EXPECT_EQ(chip.read32(FLASH_SR1), 0u);
    EXPECT_EQ(chip.peek(GPIOD_ODR), 0u);
    for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(read_word(kWords[i]), kData);
    update();
    EXPECT_TRUE(chip.powered());
    EXPECT_TRUE(page_erased(3));
  }
}

class TornWordTest : public ChipTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(TornWordTest, KeepsTheStoresDone) {
  const uint32_t done = GetParam();
  chip.cut_power_before(1, done);
  program(0x08020000, kData);
  program(0x08020020, kData);
  EXPECT_FALSE(chip.powered());
  EXPECT_EQ(chip.flash_operations(), 2u);
  Word expected = kErased;
  for (uint32_t i = 0; i < done; ++i) expected[i] = kData[i];
  EXPECT_EQ(read_word(0x08020020), expected);
  chip.power_on();
  EXPECT_EQ(read_word(0x08020020), expected);
}

INSTANTIATE_TEST_SUITE_P(Stores, TornWordTest, ::testing::Values(0u, 1u, 4u, 7u, 8u),
                         [](const auto& info) { return "stores_" + std::to_string(info.param); });

TEST_F(ChipTest, TornEraseLeavesThePagePartlyErased) {
  std::memset(chip.flash().data(), 0, FLASH_ARRAY_SIZE);
  chip.cut_power_before(0, 3);
  start_erase(14);
  EXPECT_FALSE(chip.powered());
  const auto page = chip.flash().subspan(14 * 0x20000, 0x20000);
  const size_t erased = 3 * 0x20000 / 8;
  EXPECT_TRUE(
      std::all_of(page.begin(), page.begin() + erased, [](uint8_t b) { return b == 0xFF; }));
  EXPECT_TRUE(std::all_of(page.begin() + erased, page.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(ChipTest, PowerCutDropsAnOperationUnderWayInTheOtherBank) {
  std::memset(chip.flash().data() + 12 * 0x20000, 0, 0x20000);
  start_erase(12);
  chip.cut_power_before(1);
  program(0x08020000, kData);
  EXPECT_FALSE(chip.powered());
  chip.power_on();
  wait(kEraseNs);
  EXPECT_EQ(chip.peek(page_addr(12)), 0u);
  EXPECT_EQ(chip.read32(FLASH_SR2), 0u);
}

}  // namespace
}  // namespace simtest
