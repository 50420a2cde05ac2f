#include "bootloader/crc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "crc_oracle.h"

namespace {

uint32_t crc(uint32_t start, std::span<const uint8_t> bytes) {
  return crc32_small(start, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct CheckValue {
  const char* name;
  std::vector<uint8_t> input;
  uint32_t expected;
};

class CrcCheckValue : public ::testing::TestWithParam<CheckValue> {};

TEST_P(CrcCheckValue, FromZeroWithoutFinalXor) {
  EXPECT_EQ(crc(0, GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, CrcCheckValue,
    ::testing::Values(
        CheckValue{"digits", {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0x2DFD2D88},
        CheckValue{"abc", {'a', 'b', 'c'}, 0xCA6598D0},
        CheckValue{"erased_word", {0xFF, 0xFF, 0xFF, 0xFF}, 0xDEBB20E3},
        CheckValue{"one_zero", {0x00}, 0},
        CheckValue{"many_zeros", std::vector<uint8_t>(1000, 0x00), 0}, CheckValue{"empty", {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Crc, EmptyInputReturnsAnyStartValueUnchanged) {
  for (uint32_t start : {0u, 1u, 0xFFFFFFFFu, 0xDEADBEEFu}) {
    EXPECT_EQ(crc32_small(start, nullptr, 0), start);
  }
}

TEST(Crc, ChainedCallsMatchOneCallAtEverySplit) {
  const auto digits = bytes_of("123456789");
  for (size_t split = 0; split <= digits.size(); split++) {
    const uint32_t first = crc(0, digits.first(split));
    EXPECT_EQ(crc(first, digits.subspan(split)), 0x2DFD2D88u) << "split at " << split;
  }
}

TEST(Crc, MatchesCommonCrc32WithItsStartValueAndFinalXor) {
  EXPECT_EQ(oracle::crc_bitwise(0xFFFFFFFF, bytes_of("123456789")) ^ 0xFFFFFFFF, 0xCBF43926u);
  EXPECT_EQ(crc(0xFFFFFFFF, bytes_of("123456789")) ^ 0xFFFFFFFF, 0xCBF43926u);

  std::vector<uint8_t> data(4096);
  uint32_t x = 0x12345678;
  for (auto& b : data) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  for (size_t len : {1u, 3u, 4u, 31u, 32u, 1000u, 4096u}) {
    for (uint32_t start : {0u, 0xFFFFFFFFu, 0x5A5AA5A5u}) {
      const auto part = std::span<const uint8_t>(data).first(len);
      EXPECT_EQ(crc(start, part), oracle::crc_bitwise(start, part))
          << "length " << len << " start " << start;
    }
  }
}

}  // namespace
