// Flash ECC: which writes break a flash word's ECC, what a read of a broken word records in the
// controller, and that only an erase of its sector mends it.
#include <functional>
#include <stdexcept>

#include "chip_fixture.h"

namespace simtest {
namespace {

constexpr uint32_t FLASH_SR_OPERR = 1u << 22;
constexpr uint32_t kWordAddr = 0x08040020;  // flash word 1 of sector 2, bank 1

Word with(uint32_t index, uint32_t value) {
  Word w = kErased;
  w[index] = value;
  return w;
}

// Writes to the flash word at kWordAddr, and whether its ECC ends up broken. program(data)
// programs the word and waits for the program to end.
using Program = std::function<void(const Word&)>;
struct EccWrite {
  const char* name;
  std::function<void(sim::Chip&, const Program&)> write;
  bool broken;
};

class EccWriteTest : public ChipTest, public ::testing::WithParamInterface<EccWrite> {};

TEST_P(EccWriteTest, BreaksTheWordOnlyWhereTheChipWould) {
  GetParam().write(chip, [this](const Word& data) { program(kWordAddr, data); });
  chip.power_on();
  EXPECT_EQ(chip.flash_word_broken(kWordAddr), GetParam().broken);
  EXPECT_EQ(chip.flash_word_broken(kWordAddr + 31), GetParam().broken);
  EXPECT_FALSE(chip.flash_word_broken(kWordAddr - 1));
  EXPECT_FALSE(chip.flash_word_broken(kWordAddr + 32));
}

void cut_next(sim::Chip& chip, std::optional<uint32_t> stores) {
  chip.cut_power_before(chip.flash_operations(), stores);
}

EccWrite torn_after(const char* name, uint32_t stores, bool broken) {
  return {name,
          [stores](sim::Chip& c, const Program& p) {
            cut_next(c, stores);
            p(kData);
          },
          broken};
}

INSTANTIATE_TEST_SUITE_P(
    Writes, EccWriteTest,
    ::testing::Values(
        EccWrite{"ProgramOfAnErasedWord", [](sim::Chip&, const Program& p) { p(kData); }, false},
        EccWrite{"SameDataAgain",
                 [](sim::Chip&, const Program& p) {
                   p(kData);
                   p(kData);
                 },
                 false},
        EccWrite{"OtherDataOverProgrammed",
                 [](sim::Chip&, const Program& p) {
                   p(with(3, 0x0F0F0F0F));
                   p(with(3, 0x33333333));
                 },
                 true},
        EccWrite{"ErasedDataOverProgrammed",
                 [](sim::Chip&, const Program& p) {
                   p(with(5, 0xA5A5A5A5));
                   p(kErased);
                 },
                 true},
        EccWrite{"TornAfterNoStore",
                 [](sim::Chip& c, const Program& p) {
                   cut_next(c, 0);
                   p(kData);
                 },
                 true},
        EccWrite{"TornAfterAllStores",
                 [](sim::Chip& c, const Program& p) {
                   cut_next(c, 8);
                   p(kData);
                 },
                 true},
        // Torn between 64-bit parts: clean, only part of the data in the cells.
        torn_after("TornInsideTheFirstPart", 1, true), torn_after("TornAfterOnePart", 2, false),
        torn_after("TornAfterTwoParts", 4, false), torn_after("TornInsideTheThirdPart", 5, true),
        torn_after("TornAfterThreeParts", 6, false), torn_after("TornInsideTheLastPart", 7, true),
        // Torn between parts over a broken word: it stays broken.
        EccWrite{"TornAfterTwoPartsOverABrokenWord",
                 [](sim::Chip& c, const Program& p) {
                   c.break_flash_word(kWordAddr);
                   cut_next(c, 4);
                   p(kData);
                 },
                 true},
        EccWrite{"CutBeforeTheProgram",
                 [](sim::Chip& c, const Program& p) {
                   cut_next(c, std::nullopt);
                   p(kData);
                 },
                 false},
        // The program never reaches the cells: data and ECC stay as they were.
        EccWrite{"FailingProgram",
                 [](sim::Chip& c, const Program& p) {
                   c.fail_program(kWordAddr);
                   p(kData);
                 },
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

// A broken word in each bank: reading it records the error in that bank only, whichever way the
// read is made, and clearing DBECCERR clears the fail address too.
struct EccRead {
  const char* name;
  uint32_t addr;
  std::function<void(sim::Chip&, uint32_t)> read;
};

class EccReadTest : public ChipTest, public ::testing::WithParamInterface<EccRead> {
 protected:
  uint32_t addr() const { return GetParam().addr; }
  uint32_t own(uint32_t bank1_reg) const { return bank_reg(bank1_reg, bank()); }
  uint32_t other(uint32_t bank1_reg) const { return bank_reg(bank1_reg, 3 - bank()); }
  unsigned bank() const { return addr() < FLASH_BANK2_BASE ? 1 : 2; }
};

TEST_P(EccReadTest, RecordsTheErrorInItsBank) {
  const uint32_t word = addr() & ~31u;
  program(word, with(0, 0x12345678));
  program(word, with(0, 0x00345678));
  program(word + 0x100, kData);
  ASSERT_TRUE(chip.flash_word_broken(addr()));
  EXPECT_EQ(chip.read32(own(FLASH_SR1)) & FLASH_SR_DBECCERR, 0u);

  GetParam().read(chip, word + 0x100);  // a sound word
  EXPECT_EQ(chip.read32(own(FLASH_SR1)) & FLASH_SR_DBECCERR, 0u);

  GetParam().read(chip, addr());
  EXPECT_NE(chip.read32(own(FLASH_SR1)) & FLASH_SR_DBECCERR, 0u);
  EXPECT_EQ(chip.read32(own(FLASH_ECC_FA1R)), (word - FLASH_ARRAY_BASE) % FLASH_BANK_SIZE / 32);
  EXPECT_EQ(chip.read32(other(FLASH_SR1)) & FLASH_SR_DBECCERR, 0u);
  EXPECT_EQ(chip.read32(other(FLASH_ECC_FA1R)), 0u);

  chip.write32(own(FLASH_CCR1), FLASH_CCR_CLR_DBECCERR);
  EXPECT_EQ(chip.read32(own(FLASH_SR1)) & FLASH_SR_DBECCERR, 0u);
  EXPECT_EQ(chip.read32(own(FLASH_ECC_FA1R)), 0u);
  // The word stays broken: the next read records it again.
  GetParam().read(chip, addr());
  EXPECT_NE(chip.read32(own(FLASH_SR1)) & FLASH_SR_DBECCERR, 0u);
}

// A single-bit error: the read returns the data and records the correction, SNECCERR and the
// word, in the word's bank alone; a second error in the word is beyond correction.
TEST_P(EccReadTest, CorrectsASingleBitErrorAndRecordsIt) {
  const uint32_t word = addr() & ~31u;
  program(word, kData);
  chip.flip_flash_bit(addr());
  ASSERT_TRUE(chip.flash_word_corrected(word));
  ASSERT_FALSE(chip.flash_word_broken(word));

  GetParam().read(chip, addr());
  const uint32_t sr = chip.read32(own(FLASH_SR1));
  EXPECT_NE(sr & FLASH_SR_SNECCERR, 0u);
  EXPECT_EQ(sr & FLASH_SR_DBECCERR, 0u);
  EXPECT_EQ(chip.read32(own(FLASH_ECC_FA1R)), (word - FLASH_ARRAY_BASE) % FLASH_BANK_SIZE / 32);
  EXPECT_EQ(chip.read32(other(FLASH_SR1)) & FLASH_SR_SNECCERR, 0u);
  EXPECT_EQ(chip.read32(other(FLASH_ECC_FA1R)), 0u);
  EXPECT_EQ(read_word(word), kData);

  chip.write32(own(FLASH_CCR1), FLASH_CCR_CLR_SNECCERR);
  EXPECT_EQ(chip.read32(own(FLASH_SR1)) & FLASH_SR_SNECCERR, 0u);
  EXPECT_EQ(chip.read32(own(FLASH_ECC_FA1R)), 0u);
  GetParam().read(chip, addr());
  EXPECT_NE(chip.read32(own(FLASH_SR1)) & FLASH_SR_SNECCERR, 0u);

  chip.flip_flash_bit(word + 31);
  EXPECT_TRUE(chip.flash_word_broken(word));
  GetParam().read(chip, addr());
  EXPECT_NE(chip.read32(own(FLASH_SR1)) & FLASH_SR_DBECCERR, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, EccReadTest,
    ::testing::Values(
        EccRead{"Read32Bank1", 0x08040044, [](sim::Chip& c, uint32_t a) { c.read32(a); }},
        EccRead{"Read32Bank2", 0x081E001C, [](sim::Chip& c, uint32_t a) { c.read32(a); }},
        EccRead{"ViewBank1", 0x08040044, [](sim::Chip& c, uint32_t a) { c.view(a, 1); }},
        EccRead{"ViewSpanningIntoBank2", 0x08100000,
                [](sim::Chip& c, uint32_t a) { c.view(a - 8, 16); }},
        EccRead{"FrontEndRecordsItBank2", 0x08140060,
                [](sim::Chip& c, uint32_t a) {
                  if (c.flash_word_broken(a) || c.flash_word_corrected(a)) c.flash_read_error(a);
                }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChipTest, OnlyAnEraseOfItsSectorMendsABrokenWord) {
  program(kWordAddr, with(0, 1));
  program(kWordAddr, with(0, 2));
  ASSERT_TRUE(chip.flash_word_broken(kWordAddr));
  EXPECT_NE(chip.read32(FLASH_SR1) & FLASH_SR_OPERR, 0u);

  program(kWordAddr, kData);  // programming again
  chip.power_on();            // a power cycle
  erase(3);                   // the next sector
  EXPECT_TRUE(chip.flash_word_broken(kWordAddr));

  erase(2);
  EXPECT_FALSE(chip.flash_word_broken(kWordAddr));
  chip.read32(kWordAddr);
  EXPECT_EQ(chip.read32(FLASH_SR1) & FLASH_SR_DBECCERR, 0u);
  program(kWordAddr, kData);
  EXPECT_FALSE(chip.flash_word_broken(kWordAddr));
  EXPECT_EQ(read_word(kWordAddr), kData);
}

TEST_F(ChipTest, BrokenOnRequestKeepsItsDataUntilAnErase) {
  program(kWordAddr, kData);
  chip.break_flash_word(kWordAddr + 4);
  EXPECT_TRUE(chip.flash_word_broken(kWordAddr));
  EXPECT_EQ(read_word(kWordAddr), kData);
  erase(2);
  EXPECT_FALSE(chip.flash_word_broken(kWordAddr));
}

TEST_F(ChipTest, AnEraseClearsASingleBitError) {
  program(kWordAddr, kData);
  chip.flip_flash_bit(kWordAddr);
  chip.power_on();
  EXPECT_TRUE(chip.flash_word_corrected(kWordAddr));
  erase(2);
  EXPECT_FALSE(chip.flash_word_corrected(kWordAddr));
  read_word(kWordAddr);
  EXPECT_EQ(chip.read32(FLASH_SR1) & FLASH_SR_SNECCERR, 0u);
}

TEST_F(ChipTest, FailingEraseKeepsTheBrokenWord) {
  program(kWordAddr, with(0, 1));
  program(kWordAddr, with(0, 2));
  chip.fail_erase(2);
  erase(2);
  EXPECT_TRUE(chip.flash_word_broken(kWordAddr));
}

// A torn erase mends the part it erased; the rest keeps its state.
TEST_F(ChipTest, TornEraseMendsOnlyTheErasedPart) {
  const uint32_t low = page_addr(2) + 0x20;
  const uint32_t high = page_addr(2) + 0x1FFE0;
  for (uint32_t a : {low, high}) {
    program(a, with(0, 1));
    program(a, with(0, 2));
  }
  cut_next(chip, 4);
  start_erase(2);
  chip.power_on();
  EXPECT_FALSE(chip.flash_word_broken(low));
  EXPECT_TRUE(chip.flash_word_broken(high));
}

TEST_F(ChipTest, EccFailAddressIsReadOnly) {
  chip.write32(FLASH_ECC_FA2R, 5);
  EXPECT_TRUE(mentions(take_errors(), "ECC_FA2R"));
  EXPECT_EQ(chip.read32(FLASH_ECC_FA2R), 0u);
}

TEST_F(ChipTest, EccQueriesOutsideTheArray) {
  EXPECT_FALSE(chip.flash_word_broken(0x07FFFFFC));
  EXPECT_FALSE(chip.flash_word_broken(0x08200000));
  EXPECT_THROW(chip.flash_read_error(0x08200000), std::out_of_range);
  EXPECT_THROW(chip.flash_read_error(0x07FFFFE0), std::out_of_range);
  EXPECT_THROW(chip.break_flash_word(0x08200000), std::out_of_range);
}

}  // namespace
}  // namespace simtest
