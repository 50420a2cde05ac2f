// The chip text: device name, "," and revision letter, each written only while the buffer has
// room for it (one byte of the buffer always stays unused).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "bootloader/support.h"
#include "protocol_test.h"

namespace h7test {
namespace {

struct TextCase {
  uint32_t dev_id;
  uint32_t rev_id;
  uint32_t max_len;
  std::string expected;
};

void PrintTo(const TextCase& c, std::ostream* os) {
  *os << std::hex << "dev 0x" << c.dev_id << " rev 0x" << c.rev_id << std::dec << " max "
      << c.max_len;
}

class ChipText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ChipText, DescribesChip) {
  const TextCase& c = GetParam();
  TestBoard board;
  // Bits 15..12 are not part of the device identity.
  board.chip.set_idcode(c.rev_id << 16 | 0x5000 | c.dev_id);
  std::array<uint8_t, 64> buf;
  buf.fill(0xEE);
  uint32_t n = 0;
  board.run([&] { n = get_mcu_desc(c.max_len, buf.data()); }, sec(1));
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + n), c.expected);
  // Nothing past the text is touched, not even a terminator.
  EXPECT_EQ(buf[n], 0xEE);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChipText,
    ::testing::Values(
        TextCase{0x450, 0x2003, 20, "STM32H743/753/750,V"},
        TextCase{0x483, 0x1003, 20, "STM32H73x/72x,Y"}, TextCase{0x000, 0x2001, 20, "STM32H7???,X"},
        TextCase{0x123, 0x1001, 20, ",Z"}, TextCase{0x123, 0x9999, 20, ","},
        TextCase{0x450, 0x9999, 20, "STM32H743/753/750,"}, TextCase{0x450, 0x2003, 10, "STM32H743"},
        TextCase{0x450, 0x2003, 18, "STM32H743/753/750"},
        TextCase{0x450, 0x2003, 19, "STM32H743/753/750,"},
        TextCase{0x483, 0x1003, 15, "STM32H73x/72x,"}, TextCase{0x123, 0x1001, 2, ","},
        TextCase{0x450, 0x2003, 1, ""}, TextCase{0x450, 0x2003, 0, ""}),
    [](const auto& info) {
      const TextCase& c = info.param;
      char name[40];
      std::snprintf(name, sizeof(name), "dev_%03X_rev_%04X_max_%u", c.dev_id, c.rev_id, c.max_len);
      return std::string(name);
    });

}  // namespace
}  // namespace h7test
