// The flash file's ECC side file, FLASH_FILE.ecc: the ECC state of every flash word and the
// flash operation each bank has under way, so that the state a power cut leaves survives a
// restart and a kill is a power cut. The flash file itself stays the raw 2 MiB image.
//
// Layout: one byte a flash word from 0x08000000 (0 good, 1 corrected, 2 broken), then eight
// bytes for each bank, 1 then 2: the kind of the operation under way (0 none, 1 program,
// 2 erase), three zero bytes and its target (the word's array offset or the sector), little
// endian. An operation is recorded before its cells change and cleared once they have.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "sim/chip.h"

namespace emu {

constexpr size_t ECC_FILE_WORDS = 0x200000 / 32;
constexpr size_t ECC_FILE_RECORD = 8;
constexpr size_t ECC_FILE_SIZE = ECC_FILE_WORDS + 2 * ECC_FILE_RECORD;

// The file's bytes for the chip's ECC states and no operation under way.
std::vector<uint8_t> ecc_file_bytes(const sim::Chip& chip);
// The record of one bank's operation.
std::array<uint8_t, ECC_FILE_RECORD> ecc_file_record(const sim::FlashOperation& op);
// Gives the chip the file's ECC states and tears the operations it records as under way; a byte
// that is no state or kind throws std::runtime_error.
void restore_from_ecc_file(sim::Chip& chip, std::span<const uint8_t> file);

}  // namespace emu
