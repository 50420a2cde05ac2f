/*
 * Computes the reflected CRC one byte at a time from a 256-entry table built at compile time, then
 * extends an image's CRC over the 0xFF filler in blocks, so no buffer the size of the area is
 * needed.
 */
#include "crc32.h"

#include <algorithm>
#include <array>
#include <cassert>

namespace h7load {
namespace {

constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    table[n] = c;
  }
  return table;
}

constexpr auto table = make_table();

}  // namespace

uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> data) {
  for (uint8_t b : data) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc;
}

uint32_t area_crc(std::span<const uint8_t> image, uint32_t area_size) {
  assert(image.size() <= area_size);
  uint32_t crc = crc32_update(0, image);
  static constexpr std::array<uint8_t, 4096> erased = [] {
    std::array<uint8_t, 4096> a{};
    a.fill(0xFF);
    return a;
  }();
  for (size_t left = area_size - image.size(); left > 0;) {
    // The last block may be shorter than 4096 bytes; an image that fills the area skips the loop.
    size_t n = std::min(left, erased.size());
    crc = crc32_update(crc, std::span(erased).first(n));
    left -= n;
  }
  return crc;
}

}  // namespace h7load
