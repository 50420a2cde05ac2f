// Reflected CRC-32, bit by bit: no table in the image.
#include "bootloader/crc.h"

uint32_t crc32_small(uint32_t crc, const uint8_t* p, uint32_t n) {
  while (n-- > 0) {
    crc ^= *p++;
    for (int bit = 0; bit < 8; bit++) {
      crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xEDB88320 : crc >> 1;
    }
  }
  return crc;
}
