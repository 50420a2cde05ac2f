// The tests' CRC against the CRC-32 check value, and its skip over erased runs against the
// bit-by-bit step.
#include "crc_oracle.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace oracle {
namespace {

TEST(CrcOracle, GivesTheCheckValueWithTheUsualInversion) {
  const std::vector<uint8_t> text = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(crc_bitwise(0xFFFFFFFF, text) ^ 0xFFFFFFFF, 0xCBF43926u);
}

// From 0 and without the final inversion, as the checksum command reports it.
TEST(CrcOracle, CheckValues) {
  const std::string digits = "123456789", abc = "abc";
  const std::array<uint8_t, 4> ones{0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(crc_bitwise(0, {reinterpret_cast<const uint8_t*>(digits.data()), digits.size()}),
            0x2DFD2D88u);
  EXPECT_EQ(crc_bitwise(0, {reinterpret_cast<const uint8_t*>(abc.data()), abc.size()}),
            0xCA6598D0u);
  EXPECT_EQ(crc_bitwise(0, ones), 0xDEBB20E3u);
}

TEST(CrcOracle, AreaCrcCountsTheRestOfTheAreaAsErased) {
  std::vector<uint8_t> image(1000);
  std::mt19937 rng(7);
  for (uint8_t& b : image) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> padded = image;
  padded.resize(0x3000, 0xFF);
  EXPECT_EQ(area_crc(image, 0x3000), crc_bitwise(0, padded));
  EXPECT_THROW(area_crc(image, 999), std::invalid_argument);
}

TEST(CrcOracle, ErasedRunsSkipAheadAsTheBitwiseStepGoes) {
  // Data between erased runs of lengths that are not multiples of the 32-byte chunks.
  std::vector<uint8_t> flash(5000, 0xFF);
  std::mt19937 rng(1);
  for (size_t at : {0u, 37u, 1000u, 1031u, 4999u}) flash[at] = static_cast<uint8_t>(rng());
  EXPECT_EQ(crc_of_flash(0x1234, flash), crc_bitwise(0x1234, flash));

  for (uint64_t n : {0u, 1u, 31u, 32u, 33u, 4097u}) {
    const std::vector<uint8_t> erased(n, 0xFF);
    EXPECT_EQ(crc_erased(0xDEADBEEF, n), crc_bitwise(0xDEADBEEF, erased)) << n << " bytes";
  }
}

}  // namespace
}  // namespace oracle
