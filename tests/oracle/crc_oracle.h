// The tests' CRC-32, the one every expected checksum comes from, written apart from the code it
// checks (the firmware's mirrored routine, h7load's table): the reflected polynomial 0xEDB88320
// one bit at a time, without inversion at either end, as the checksum command defines it. Runs of
// erased bytes (0xFF), which fill most of the firmware area, are skipped ahead by composing the
// bit-by-bit step for 2^k bytes, so the CRC of the whole area costs only its programmed bytes.
#pragma once

#include <cstdint>
#include <span>

namespace oracle {

uint32_t crc_bitwise(uint32_t crc, std::span<const uint8_t> bytes);
// The CRC after n more erased bytes.
uint32_t crc_erased(uint32_t crc, uint64_t n);
// The CRC of bytes, erased runs of 32 bytes or more taken through crc_erased.
uint32_t crc_of_flash(uint32_t crc, std::span<const uint8_t> bytes);
// The checksum the bootloader reports for an area of `area_size` bytes that holds `image` from
// its start and erased bytes after it.
uint32_t area_crc(std::span<const uint8_t> image, uint64_t area_size);

}  // namespace oracle
