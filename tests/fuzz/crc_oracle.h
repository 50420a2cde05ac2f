// The fuzz target's own CRC-32, independent of the firmware's: the reflected polynomial 0xEDB88320
// one bit at a time, without inversion at either end, as the checksum command defines it. Runs of
// erased bytes (0xFF), which fill most of the firmware area, are skipped ahead by composing the
// bit-by-bit step for 2^k bytes, so the CRC of the whole area costs only its programmed bytes.
#pragma once

#include <cstdint>
#include <span>

namespace h7fuzz {

uint32_t crc_bitwise(uint32_t crc, std::span<const uint8_t> bytes);
// The CRC after n more erased bytes.
uint32_t crc_erased(uint32_t crc, uint64_t n);
// The CRC of bytes, erased runs of 32 bytes or more taken through crc_erased.
uint32_t crc_of_flash(uint32_t crc, std::span<const uint8_t> bytes);

}  // namespace h7fuzz
