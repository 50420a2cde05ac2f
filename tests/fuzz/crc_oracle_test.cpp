// The fuzz target's CRC against the CRC-32 check value, and its skip over erased runs against
// the bit-by-bit step.
#include "crc_oracle.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace h7fuzz {
namespace {

TEST(CrcOracle, GivesTheCheckValueWithTheUsualInversion) {
  const std::vector<uint8_t> text = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(crc_bitwise(0xFFFFFFFF, text) ^ 0xFFFFFFFF, 0xCBF43926u);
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
}  // namespace h7fuzz
