// Numbers as the messages write them, and printf-style text of any length.
#include "util/hex.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "util/format.h"

namespace {

struct HexCase {
  const char* label;
  uint64_t value;
  int digits;
  const char* text;
  friend void PrintTo(const HexCase& c, std::ostream* os) { *os << c.label; }
};

class Hex : public testing::TestWithParam<HexCase> {};

TEST_P(Hex, PadsToTheDigitsAskedForInUpperCase) {
  EXPECT_EQ(util::hex(GetParam().value, GetParam().digits), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Values, Hex,
    testing::Values(HexCase{"address", 0x08020000, 8, "0x08020000"},
                    HexCase{"short_word", 0xBEEF, 8, "0x0000BEEF"},
                    HexCase{"size", 0x1A0000, 0, "0x1A0000"}, HexCase{"zero_shortest", 0, 0, "0x0"},
                    HexCase{"wider_than_asked", 0x123456789ABCDEF0, 8, "0x123456789ABCDEF0"},
                    HexCase{"four_digits", 0xAB, 4, "0x00AB"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Hex, DefaultsToAWordsEightDigits) {
  EXPECT_EQ(util::hex(0xCAFE), "0x0000CAFE");
}

TEST(Format, TakesTextOfAnyLength) {
  const std::string name(5000, 'x');
  const std::string text = util::format("%s at 0x%08X", name.c_str(), 0x40007800u);
  EXPECT_EQ(text, name + " at 0x40007800");
  EXPECT_EQ(util::format("%s", ""), "");
}

}  // namespace
