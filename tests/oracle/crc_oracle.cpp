#include "crc_oracle.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace oracle {

namespace {

constexpr uint32_t POLY = 0xEDB88320;
constexpr unsigned MAX_POWER = 64;  // every run length a uint64_t can hold

uint32_t step_byte(uint32_t crc, uint8_t byte) {
  crc ^= byte;
  for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? POLY : 0);
  return crc;
}

// The CRC step over a fixed run of bytes is affine over GF(2): f(s) = M s ^ c. Column i of M is
// the image of bit i.
struct Affine {
  std::array<uint32_t, 32> column{};
  uint32_t constant = 0;

  uint32_t apply(uint32_t s) const {
    uint32_t out = constant;
    for (unsigned i = 0; i < 32; ++i) {
      if (s & (1u << i)) out ^= column[i];
    }
    return out;
  }
  // This map after `first`.
  Affine after(const Affine& first) const {
    Affine out;
    for (unsigned i = 0; i < 32; ++i) out.column[i] = apply(first.column[i]) ^ constant;
    out.constant = apply(first.constant);
    return out;
  }
};

// powers[k]: the step over 2^k erased bytes.
const std::array<Affine, MAX_POWER>& erased_powers() {
  static const std::array<Affine, MAX_POWER> powers = [] {
    std::array<Affine, MAX_POWER> p;
    p[0].constant = step_byte(0, 0xFF);
    for (unsigned i = 0; i < 32; ++i) p[0].column[i] = step_byte(1u << i, 0xFF) ^ p[0].constant;
    for (unsigned k = 1; k < MAX_POWER; ++k) p[k] = p[k - 1].after(p[k - 1]);
    return p;
  }();
  return powers;
}

}  // namespace

uint32_t crc_bitwise(uint32_t crc, std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) crc = step_byte(crc, b);
  return crc;
}

uint32_t crc_erased(uint32_t crc, uint64_t n) {
  const auto& powers = erased_powers();
  for (unsigned k = 0; n != 0; ++k, n >>= 1) {
    if (n & 1) crc = powers[k].apply(crc);
  }
  return crc;
}

uint32_t crc_of_flash(uint32_t crc, std::span<const uint8_t> bytes) {
  constexpr size_t CHUNK = 32;
  size_t erased_run = 0;
  for (size_t at = 0; at < bytes.size(); at += CHUNK) {
    auto chunk = bytes.subspan(at, std::min(CHUNK, bytes.size() - at));
    if (std::all_of(chunk.begin(), chunk.end(), [](uint8_t b) { return b == 0xFF; })) {
      erased_run += chunk.size();
      continue;
    }
    crc = crc_erased(crc, erased_run);
    erased_run = 0;
    crc = crc_bitwise(crc, chunk);
  }
  return crc_erased(crc, erased_run);
}

uint32_t area_crc(std::span<const uint8_t> image, uint64_t area_size) {
  if (image.size() > area_size) throw std::invalid_argument("image larger than the area");
  return crc_erased(crc_bitwise(0, image), area_size - image.size());
}

}  // namespace oracle
