// A chip on its own, driven register by register as firmware would, in virtual time.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "hw/regs.h"
#include "sim/chip.h"

namespace simtest {

using Word = std::array<uint32_t, 8>;

constexpr uint64_t kWordNs = 130'000;
constexpr uint64_t kEraseNs = 1'100'000'000;

inline uint32_t bank_reg(uint32_t bank1_reg, unsigned bank) {
  return bank1_reg + (bank == 2 ? FLASH_BANK2_OFFSET : 0);
}

inline uint32_t page_addr(unsigned page) {
  return FLASH_ARRAY_BASE + page * 0x20000;
}

// A chip on its own; time moves only through at() and wait().
class ChipFixture : public ::testing::Test {
 protected:
  // Fails the test on firmware errors it did not expect; take expected ones with take_errors().
  void TearDown() override {
    for (const auto& e : chip.firmware_errors()) ADD_FAILURE() << "firmware error: " << e;
  }

  std::vector<std::string> take_errors() {
    auto errors = chip.firmware_errors();
    chip.clear_firmware_errors();
    return errors;
  }

  void at(uint64_t t) {
    now = t;
    chip.set_time(t);
  }
  void wait(uint64_t ns) { at(now + ns); }

  sim::Chip chip;
  uint64_t now = 0;
};

class ChipTest : public ChipFixture {
 protected:
  void unlock(unsigned bank) {
    chip.write32(bank_reg(FLASH_KEYR1, bank), FLASH_KEY1);
    chip.write32(bank_reg(FLASH_KEYR1, bank), FLASH_KEY2);
  }

  // Unlocked, PG set, eight stores: the flash word is then being programmed.
  void start_program(uint32_t addr, const Word& data) {
    const unsigned bank = addr < FLASH_BANK2_BASE ? 1 : 2;
    if (chip.read32(bank_reg(FLASH_CR1, bank)) & FLASH_CR_LOCK) unlock(bank);
    chip.write32(bank_reg(FLASH_CR1, bank), chip.read32(bank_reg(FLASH_CR1, bank)) | FLASH_CR_PG);
    for (unsigned i = 0; i < 8; ++i) chip.write32(addr + 4 * i, data[i]);
  }

  void program(uint32_t addr, const Word& data) {
    start_program(addr, data);
    wait(kWordNs);
  }

  void start_erase(unsigned page) {
    const unsigned bank = page < 8 ? 1 : 2;
    if (chip.read32(bank_reg(FLASH_CR1, bank)) & FLASH_CR_LOCK) unlock(bank);
    chip.write32(bank_reg(FLASH_CR1, bank), (page % 8) << FLASH_CR_SNB_Pos | 0x24);
    chip.write32(bank_reg(FLASH_CR1, bank),
                 chip.read32(bank_reg(FLASH_CR1, bank)) | FLASH_CR_START);
  }

  // The erase, then SER cleared, as a program after it needs.
  void erase(unsigned page) {
    start_erase(page);
    wait(kEraseNs);
    const uint32_t cr = bank_reg(FLASH_CR1, page < 8 ? 1 : 2);
    chip.write32(cr, chip.read32(cr) & ~FLASH_CR_SER);
  }

  Word read_word(uint32_t addr) const {
    Word w;
    for (unsigned i = 0; i < 8; ++i) w[i] = chip.peek(addr + 4 * i);
    return w;
  }

  bool page_erased(unsigned page) const {
    const auto flash = chip.flash().subspan(page * 0x20000, 0x20000);
    return std::all_of(flash.begin(), flash.end(), [](uint8_t b) { return b == 0xFF; });
  }
};

inline constexpr Word kErased{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
                              0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
inline constexpr Word kData{0x11111111, 0x22222222, 0x33333333, 0x44444444,
                            0x55555555, 0x66666666, 0x77777777, 0x88888888};

inline bool mentions(const std::vector<std::string>& errors, const std::string& text) {
  return std::any_of(errors.begin(), errors.end(),
                     [&](const std::string& e) { return e.find(text) != std::string::npos; });
}

}  // namespace simtest
