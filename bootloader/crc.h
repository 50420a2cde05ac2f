#pragma once

#include <cstdint>

// Reflected CRC-32 (polynomial 0xEDB88320) over n bytes, continuing from crc; no inversion at
// either end and no table.
uint32_t crc32_small(uint32_t crc, const uint8_t* p, uint32_t n);
