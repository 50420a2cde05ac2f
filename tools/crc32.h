// The bootloader's checksum: reflected CRC-32 (polynomial 0xEDB88320), start value 0 and no
// final inversion, over the whole firmware area with unprogrammed bytes counted as 0xFF.
#pragma once

#include <cstdint>
#include <span>

namespace h7load {

// Continues the CRC `crc` over `data`; no inversion at either end.
uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> data);

// The CRC the board reports for an area of `area_size` bytes holding `image` from offset 0 and
// 0xFF after it. `image` must not be longer than the area.
uint32_t area_crc(std::span<const uint8_t> image, uint32_t area_size);

}  // namespace h7load
