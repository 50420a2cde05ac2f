// The flash controller: keys and lock, the write buffer and programming, erasing, the error
// flags and the modelled durations.
#include <cstring>
#include <string>
#include <vector>

#include "chip_fixture.h"

namespace simtest {
namespace {

constexpr uint32_t SR_EOP = 1u << 16;
constexpr uint32_t SR_PGSERR = 1u << 18;
constexpr uint32_t SR_STRBERR = 1u << 19;
constexpr uint32_t SR_INCERR = 1u << 21;
constexpr uint32_t SR_OPERR = 1u << 22;
constexpr uint32_t SR_BUSY = FLASH_SR_BSY | FLASH_SR_QW;

class FlashBankTest : public ChipTest, public ::testing::WithParamInterface<unsigned> {
 protected:
  unsigned bank() const { return GetParam(); }
  unsigned other() const { return bank() == 1 ? 2 : 1; }
  uint32_t reg(uint32_t bank1_reg) const { return bank_reg(bank1_reg, bank()); }
  uint32_t word_addr() const { return bank() == 1 ? 0x08020040 : 0x08140040; }
};

INSTANTIATE_TEST_SUITE_P(Banks, FlashBankTest, ::testing::Values(1u, 2u),
                         [](const auto& info) { return "bank_" + std::to_string(info.param); });

TEST_P(FlashBankTest, KeySequenceUnlocksOnlyItsBank) {
  EXPECT_EQ(chip.read32(reg(FLASH_CR1)), 0x00000031u);
  unlock(bank());
  EXPECT_EQ(chip.read32(reg(FLASH_CR1)) & FLASH_CR_LOCK, 0u);
  EXPECT_EQ(chip.read32(bank_reg(FLASH_CR1, other())), 0x00000031u);
  // Setting LOCK locks the bank again; the keys unlock it again.
  chip.write32(reg(FLASH_CR1), chip.read32(reg(FLASH_CR1)) | FLASH_CR_LOCK);
  EXPECT_NE(chip.read32(reg(FLASH_CR1)) & FLASH_CR_LOCK, 0u);
  unlock(bank());
  EXPECT_EQ(chip.read32(reg(FLASH_CR1)) & FLASH_CR_LOCK, 0u);
}

TEST_P(FlashBankTest, ControlWritesAreIgnoredWhileLocked) {
  std::memset(chip.flash().data() + (page_addr(bank() == 1 ? 3 : 11) - FLASH_ARRAY_BASE), 0,
              0x20000);
  chip.write32(reg(FLASH_CR1), 3u << FLASH_CR_SNB_Pos | FLASH_CR_SER | FLASH_CR_PG);
  chip.write32(reg(FLASH_CR1), 3u << FLASH_CR_SNB_Pos | FLASH_CR_SER | FLASH_CR_START);
  EXPECT_EQ(chip.read32(reg(FLASH_CR1)), 0x00000031u);
  EXPECT_EQ(chip.read32(reg(FLASH_SR1)), 0u);
  EXPECT_EQ(chip.flash_operations(), 0u);
  EXPECT_FALSE(chip.next_change_ns());
}

// A wrong key sequence locks the bank until the next reset, whatever keys follow.
struct BadKeys {
  const char* name;
  std::vector<uint32_t> keys;
};

class FlashLockoutTest : public ChipTest,
                         public ::testing::WithParamInterface<std::tuple<unsigned, BadKeys>> {};

TEST_P(FlashLockoutTest, WrongKeysLockTheBankUntilReset) {
  const auto& [bank, bad] = GetParam();
  for (uint32_t key : bad.keys) chip.write32(bank_reg(FLASH_KEYR1, bank), key);
  unlock(bank);
  EXPECT_NE(chip.read32(bank_reg(FLASH_CR1, bank)) & FLASH_CR_LOCK, 0u);
  EXPECT_TRUE(mentions(take_errors(), "locked until reset"));
  // The other bank is not affected.
  const unsigned other = bank == 1 ? 2 : 1;
  unlock(other);
  EXPECT_EQ(chip.read32(bank_reg(FLASH_CR1, other)) & FLASH_CR_LOCK, 0u);

  chip.system_reset(RCC_RSR_SFTRSTF);
  unlock(bank);
  EXPECT_EQ(chip.read32(bank_reg(FLASH_CR1, bank)) & FLASH_CR_LOCK, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, FlashLockoutTest,
    ::testing::Combine(::testing::Values(1u, 2u),
                       ::testing::Values(BadKeys{"SecondKeyFirst", {FLASH_KEY2}},
                                         BadKeys{"WrongSecondKey", {FLASH_KEY1, 0x12345678}},
                                         BadKeys{"FirstKeyTwice", {FLASH_KEY1, FLASH_KEY1}},
                                         BadKeys{"KeysToUnlockedBank",
                                                 {FLASH_KEY1, FLASH_KEY2, FLASH_KEY1}})),
    [](const auto& info) {
      return std::string("Bank") + std::to_string(std::get<0>(info.param)) +
             std::get<1>(info.param).name;
    });

TEST_P(FlashBankTest, EighthStoreProgramsTheWordAfterTheProgrammingTime) {
  unlock(bank());
  chip.write32(reg(FLASH_CR1), chip.read32(reg(FLASH_CR1)) | FLASH_CR_PG);
  at(1000);
  for (unsigned i = 0; i < 7; ++i) {
    chip.write32(word_addr() + 4 * i, kData[i]);
    EXPECT_EQ(chip.read32(reg(FLASH_SR1)), FLASH_SR_WBNE) << "after store " << i + 1;
  }
  EXPECT_EQ(chip.flash_operations(), 0u);
  EXPECT_FALSE(chip.next_change_ns());
  chip.write32(word_addr() + 28, kData[7]);

  EXPECT_EQ(chip.read32(reg(FLASH_SR1)), SR_BUSY);
  EXPECT_EQ(chip.read32(bank_reg(FLASH_SR1, other())), 0u);
  EXPECT_EQ(chip.flash_operations(), 1u);
  EXPECT_EQ(chip.next_change_ns(), 1000 + kWordNs);
  at(1000 + kWordNs - 1);
  EXPECT_EQ(chip.read32(reg(FLASH_SR1)), SR_BUSY);
  EXPECT_EQ(read_word(word_addr()), kErased);
  at(1000 + kWordNs);
  EXPECT_EQ(chip.read32(reg(FLASH_SR1)), SR_EOP);
  EXPECT_EQ(read_word(word_addr()), kData);
  EXPECT_FALSE(chip.next_change_ns());
}

TEST_P(FlashBankTest, ForcedWriteProgramsAPartialWordPaddedWithOnes) {
  unlock(bank());
  chip.write32(reg(FLASH_CR1),
               chip.read32(reg(FLASH_CR1)) | FLASH_CR_FW);  // nothing gathered: no effect
  EXPECT_EQ(chip.flash_operations(), 0u);
  chip.write32(reg(FLASH_CR1), chip.read32(reg(FLASH_CR1)) | FLASH_CR_PG);
  chip.write32(word_addr() + 4, kData[1]);
  chip.write32(word_addr() + 8, kData[2]);
  chip.write32(reg(FLASH_CR1), chip.read32(reg(FLASH_CR1)) | FLASH_CR_FW);
  EXPECT_EQ(chip.read32(reg(FLASH_CR1)) & FLASH_CR_FW, 0u);
  EXPECT_EQ(chip.read32(reg(FLASH_SR1)), SR_BUSY);
  EXPECT_EQ(chip.flash_operations(), 1u);
  wait(kWordNs);
  Word expected = kErased;
  expected[1] = kData[1];
  expected[2] = kData[2];
  EXPECT_EQ(read_word(word_addr()), expected);
}

// Programming over a word that is not erased keeps old AND new and sets OPERR.
struct Overprogram {
  const char* name;
  uint32_t old_value;
  uint32_t new_value;
  bool error;
};

class OverprogramTest : public ChipTest, public ::testing::WithParamInterface<Overprogram> {};

TEST_P(OverprogramTest, ArrayKeepsOldAndNew) {
  const auto& c = GetParam();
  const uint32_t addr = 0x08040000;
  chip.poke(addr + 12, c.old_value);
  Word data = kErased;
  data[3] = c.new_value;
  program(addr, data);
  EXPECT_EQ(chip.peek(addr + 12), c.old_value & c.new_value);
  EXPECT_EQ((chip.read32(FLASH_SR1) & SR_OPERR) != 0, c.error);
}

INSTANTIATE_TEST_SUITE_P(Cases, OverprogramTest,
                         ::testing::Values(Overprogram{"Erased", 0xFFFFFFFF, 0x12345678, false},
                                           Overprogram{"SameData", 0x12345678, 0x12345678, true},
                                           Overprogram{"OtherData", 0x0F0F0F0F, 0x33333333, true},
                                           Overprogram{"OnlyOtherWordsOfTheFlashWord", 0xA5A5A5A5,
                                                       0xFFFFFFFF, true}),
                         [](const auto& info) { return info.param.name; });

class EraseTest : public ChipTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(EraseTest, SectorReadsErasedAfterTheEraseTime) {
  const unsigned page = GetParam();
  const unsigned bank = page < 8 ? 1 : 2;
  std::memset(chip.flash().data(), 0, FLASH_ARRAY_SIZE);
  at(5000);
  start_erase(page);
  EXPECT_EQ(chip.read32(bank_reg(FLASH_CR1, bank)), (page % 8) << FLASH_CR_SNB_Pos | 0x24);
  EXPECT_EQ(chip.read32(bank_reg(FLASH_SR1, bank)), SR_BUSY);
  EXPECT_EQ(chip.next_change_ns(), 5000 + kEraseNs);
  at(5000 + kEraseNs - 1);
  EXPECT_FALSE(page_erased(page));
  at(5000 + kEraseNs);
  EXPECT_EQ(chip.read32(bank_reg(FLASH_SR1, bank)), SR_EOP);
  for (unsigned p = 0; p < 16; ++p) EXPECT_EQ(page_erased(p), p == page) << "page " << p;
  EXPECT_EQ(chip.flash_operations(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Pages, EraseTest, ::testing::Values(0u, 7u, 8u, 15u),
                         [](const auto& info) { return "page_" + std::to_string(info.param); });

TEST_F(ChipTest, BanksWorkInParallelAndTheEarliestCompletionIsReported) {
  at(100);
  start_erase(9);
  at(200);
  start_program(0x08020000, kData);
  EXPECT_EQ(chip.next_change_ns(), 200 + kWordNs);
  at(200 + kWordNs);
  EXPECT_EQ(read_word(0x08020000), kData);
  EXPECT_EQ(chip.next_change_ns(), 100 + kEraseNs);
}

// A store the controller does not accept sets its flag, is a firmware error and stores nothing.
struct BadStore {
  const char* name;
  bool unlock;
  uint32_t cr;                    // FLASH_CR1 bits set before the stores
  std::vector<uint32_t> offsets;  // stores within the flash word at 0x08060000 (or the next ones)
  uint32_t flag;
  const char* error;
};

class BadStoreTest : public ChipTest, public ::testing::WithParamInterface<BadStore> {};

TEST_P(BadStoreTest, SetsFlagAndStoresNothing) {
  const auto& c = GetParam();
  if (c.unlock) unlock(1);
  if (c.cr != 0) chip.write32(FLASH_CR1, chip.read32(FLASH_CR1) | c.cr);
  for (uint32_t off : c.offsets) chip.write32(0x08060000 + off, 0);
  EXPECT_TRUE(mentions(take_errors(), c.error));
  EXPECT_EQ(chip.read32(FLASH_SR1), c.flag);
  // Whatever was gathered was dropped: a forced write programs nothing.
  if (c.unlock) chip.write32(FLASH_CR1, chip.read32(FLASH_CR1) | FLASH_CR_FW);
  wait(kWordNs);
  EXPECT_EQ(chip.flash_operations(), 0u);
  EXPECT_EQ(read_word(0x08060000), kErased);
  EXPECT_EQ(read_word(0x08060020), kErased);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadStoreTest,
    ::testing::Values(
        BadStore{"Locked", false, 0, {0}, SR_PGSERR, "locked"},
        BadStore{"WithoutPg", true, 0, {0}, SR_PGSERR, "PG clear"},
        BadStore{"WithSerLeftSet",
                 true,
                 FLASH_CR_PG | FLASH_CR_SER,
                 {0},
                 SR_PGSERR,
                 "PG and SER both set"},
        BadStore{"OtherFlashWord", true, FLASH_CR_PG, {0, 0x20}, SR_INCERR, "is being gathered"},
        BadStore{"SameWordTwice", true, FLASH_CR_PG, {4, 4}, SR_STRBERR, "second store"}),
    [](const auto& info) { return info.param.name; });

// A program and an erase asked at once: the sector keeps its data.
TEST_F(ChipTest, EraseWithPgSetIsASequenceErrorAndErasesNothing) {
  program(0x08060000, kData);
  chip.write32(FLASH_CCR1, 0xFFFFFFFF);
  chip.write32(FLASH_CR1, 3u << FLASH_CR_SNB_Pos | FLASH_CR_SER | FLASH_CR_PG | FLASH_CR_START);
  EXPECT_TRUE(mentions(take_errors(), "erase started with PG and SER both set"));
  EXPECT_EQ(chip.read32(FLASH_SR1), SR_PGSERR);
  wait(kEraseNs);
  EXPECT_EQ(read_word(0x08060000), kData);
  EXPECT_EQ(chip.flash_operations(), 1u);
}

TEST_F(ChipTest, StoreWhileBusyIsAFirmwareErrorAndDropped) {
  start_program(0x08020000, kData);
  chip.write32(0x08020020, 0);
  EXPECT_TRUE(mentions(take_errors(), "while bank 1 is busy"));
  wait(kWordNs);
  EXPECT_EQ(chip.read32(FLASH_SR1), SR_EOP);
  EXPECT_EQ(read_word(0x08020020), kErased);
}

TEST_F(ChipTest, ClearControlClearsOnlyTheFlagsWrittenAsOne) {
  chip.write32(0x08000000, 0);  // locked: PGSERR
  take_errors();
  program(0x08020000, kData);  // EOP
  ASSERT_EQ(chip.read32(FLASH_SR1), SR_PGSERR | SR_EOP);
  chip.write32(FLASH_CCR1, SR_EOP);
  EXPECT_EQ(chip.read32(FLASH_SR1), SR_PGSERR);
  chip.write32(FLASH_CCR1, 0xFFFFFFFF);
  EXPECT_EQ(chip.read32(FLASH_SR1), 0u);
  chip.write32(FLASH_SR1, 0);
  EXPECT_TRUE(mentions(take_errors(), "read-only register FLASH_SR1"));
}

// Every flag from EOP (16) to CRCRDERR (28) clears through CCR; bit 20 holds none.
TEST_F(ChipTest, ClearControlReachesEveryFlagUpToCrcReadError) {
  constexpr uint32_t SR_CRCRDERR = 1u << 28;
  chip.poke(FLASH_SR1, 0xFFFFFFFF);
  EXPECT_EQ(chip.read32(FLASH_SR1), 0x1FEF0000u);
  chip.write32(FLASH_CCR1, SR_CRCRDERR);
  EXPECT_EQ(chip.read32(FLASH_SR1), 0x0FEF0000u);
}

TEST_F(ChipTest, AccessControlLatencyReadsBackAsWritten) {
  EXPECT_EQ(chip.read32(FLASH_ACR), 0x37u);
  chip.write32(FLASH_ACR, 0x32);
  EXPECT_EQ(chip.read32(FLASH_ACR) & FLASH_ACR_LATENCY_Msk, 2u);
  EXPECT_EQ(chip.read32(FLASH_ACR + FLASH_BANK2_OFFSET), 0x32u);
}

}  // namespace
}  // namespace simtest
