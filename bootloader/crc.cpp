// Reflected CRC-32, bit by bit: no table in the image.
//
// The register is kept mirrored, its bit 0 as bit 31, which gives the same value bit for bit:
// each step then shifts left and XORs the polynomial in its normal form under a mask made of
// the bit shifted out. Two instructions a bit, and no branch that depends on the data.
#include "bootloader/crc.h"

#include "kit/cpu.h"

namespace {

constexpr uint32_t CRC_POLY = 0x04C11DB7;  // 0xEDB88320 mirrored

[[gnu::always_inline]] inline uint32_t crc_step(uint32_t mirror) {
  const uint32_t mask = static_cast<uint32_t>(static_cast<int32_t>(mirror) >> 31);
  return (mirror << 1) ^ (CRC_POLY & mask);
}

// The eight steps of a byte written out: a loop around them would cost as much as they do.
uint32_t crc_byte_steps(uint32_t mirror) {
  mirror = crc_step(mirror);
  mirror = crc_step(mirror);
  mirror = crc_step(mirror);
  mirror = crc_step(mirror);
  mirror = crc_step(mirror);
  mirror = crc_step(mirror);
  mirror = crc_step(mirror);
  return crc_step(mirror);
}

}  // namespace

// Not inlined: one copy keeps the image small.
[[gnu::noinline]] uint32_t crc32_small(uint32_t crc, const uint8_t* p, uint32_t n) {
  uint32_t mirror = cpu_reverse_bits(crc);
  while (n-- > 0) {
    mirror = crc_byte_steps(mirror ^ cpu_reverse_bits(*p++));
  }
  return cpu_reverse_bits(mirror);
}
