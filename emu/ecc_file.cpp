#include "emu/ecc_file.h"

#include <stdexcept>

namespace emu {

std::vector<uint8_t> ecc_file_bytes(const sim::Chip& chip) {
  std::vector<uint8_t> bytes(ECC_FILE_SIZE, 0);
  const auto ecc = chip.flash_ecc();
  for (size_t i = 0; i < ECC_FILE_WORDS; ++i) bytes[i] = static_cast<uint8_t>(ecc[i]);
  return bytes;
}

std::array<uint8_t, ECC_FILE_RECORD> ecc_file_record(const sim::FlashOperation& op) {
  std::array<uint8_t, ECC_FILE_RECORD> r{};
  r[0] = static_cast<uint8_t>(op.kind);
  for (unsigned b = 0; b < 4; ++b) r[4 + b] = static_cast<uint8_t>(op.target >> (8 * b));
  return r;
}

void restore_from_ecc_file(sim::Chip& chip, std::span<const uint8_t> file) {
  std::vector<sim::FlashEcc> ecc(ECC_FILE_WORDS);
  for (size_t i = 0; i < ECC_FILE_WORDS; ++i) {
    if (file[i] > static_cast<uint8_t>(sim::FlashEcc::broken))
      throw std::runtime_error("flash ECC file: byte " + std::to_string(i) + " is no ECC state");
    ecc[i] = static_cast<sim::FlashEcc>(file[i]);
  }
  chip.set_flash_ecc(ecc);
  for (size_t bank = 0; bank < 2; ++bank) {
    const auto r = file.subspan(ECC_FILE_WORDS + bank * ECC_FILE_RECORD, ECC_FILE_RECORD);
    if (r[0] > static_cast<uint8_t>(sim::FlashOperation::Kind::erase))
      throw std::runtime_error("flash ECC file: no such flash operation in bank " +
                               std::to_string(bank + 1));
    const uint32_t target =
        uint32_t{r[4]} | uint32_t{r[5]} << 8 | uint32_t{r[6]} << 16 | uint32_t{r[7]} << 24;
    chip.tear_flash_operation({static_cast<sim::FlashOperation::Kind>(r[0]), target});
  }
}

}  // namespace emu
