// h7load image: a file checked without a board, as the board and the bootloader will see it,
// in text and JSON; and --base for raw binaries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crc_oracle.h"
#include "support.h"

namespace {

using h7test::make_app;
using h7test::TempDir;

std::string all(const h7test::Result& r) {
  return "exit " + std::to_string(r.exit) + "\nout:\n" + r.out + "\nerr:\n" + r.err;
}

// The board's checksum of its whole area holding `image` at `offset`: the oracle's CRC with the
// rest erased.
uint32_t board_crc(const std::vector<uint8_t>& image, size_t offset = 0) {
  std::vector<uint8_t> area(0x1A0000, 0xFF);
  std::copy(image.begin(), image.end(), area.begin() + static_cast<std::ptrdiff_t>(offset));
  return oracle::crc_bitwise(0, area);
}

std::string hex8(uint32_t v) {
  char text[11];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

TEST(ImageCommand, TellsWhatTheBoardWillSeeWithoutOne) {
  TempDir dir;
  const auto app = make_app(3000, 7);
  h7test::write_file(dir / "app.bin", app);
  // No port anywhere: the command never looks for one.
  auto r = h7test::h7load({"image", (dir / "app.bin").string()}, dir);
  ASSERT_EQ(r.exit, 0) << all(r);
  EXPECT_NE(r.out.find("binary image of 3000 bytes"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("data at 0x08020000..0x08020BB7 (3000 bytes)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("CRC " + hex8(board_crc(app))), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("the bootloader starts it"), std::string::npos) << r.out;

  auto j = h7test::h7load({"--json", "image", (dir / "app.bin").string()}, dir);
  ASSERT_EQ(j.exit, 0) << all(j);
  EXPECT_NE(j.out.find("\"command\":\"image\""), std::string::npos) << j.out;
  EXPECT_NE(j.out.find("\"crc_hex\":\"" + hex8(board_crc(app)) + "\""), std::string::npos) << j.out;
  EXPECT_NE(j.out.find("\"range_starts_hex\":[\"0x08020000\"],\"range_sizes\":[3000]"),
            std::string::npos)
      << j.out;
  EXPECT_NE(j.out.find("\"startable\":true"), std::string::npos) << j.out;
}

TEST(ImageCommand, AnImageTheBootloaderWouldNotStartIsABadImage) {
  TempDir dir;
  auto app = make_app(256, 3);
  std::fill(app.begin() + 8, app.begin() + 12, uint8_t{0xFF});  // word 2 erased
  h7test::write_file(dir / "app.bin", app);
  auto r = h7test::h7load({"image", (dir / "app.bin").string()}, dir);
  EXPECT_EQ(r.exit, 2) << all(r);
  EXPECT_NE(r.out.find("word 2, NMI: 0xFFFFFFFF"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("the bootloader would not start this image"), std::string::npos) << r.err;
  auto j = h7test::h7load({"--json", "image", (dir / "app.bin").string()}, dir);
  EXPECT_EQ(j.exit, 2) << all(j);
  EXPECT_NE(j.out.find("\"status\":\"error\""), std::string::npos) << j.out;
  EXPECT_NE(j.out.find("\"startable\":false,\"problems\":[\"word 2 of the vector table"),
            std::string::npos)
      << j.out;
}

TEST(ImageCommand, BasePlacesARawBinaryAndOnlyARawBinary) {
  TempDir dir;
  const auto app = make_app(512, 9);
  h7test::write_file(dir / "app.bin", app);
  auto r =
      h7test::h7load({"--json", "image", "--base", "0x08030000", (dir / "app.bin").string()}, dir);
  // At 0x08030000 the first words are erased flash as the bootloader reads them: not startable.
  EXPECT_EQ(r.exit, 2) << all(r);
  EXPECT_NE(r.out.find("\"range_starts_hex\":[\"0x08030000\"]"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"crc_hex\":\"" + hex8(board_crc(app, 0x10000)) + "\""), std::string::npos)
      << r.out;

  h7test::write_file(dir / "app.hex",
                     std::string(":020000040802F0\n:0400000000080020D4\n:00000001FF\n"));
  auto hex = h7test::h7load({"image", "--base", "0x08030000", (dir / "app.hex").string()}, dir);
  EXPECT_EQ(hex.exit, 2) << all(hex);
  EXPECT_NE(hex.err.find("--base places raw binaries"), std::string::npos) << hex.err;
  auto outside = h7test::h7load({"image", "--base", "0x08000000", (dir / "app.bin").string()}, dir);
  EXPECT_EQ(outside.exit, 2) << all(outside);
}

}  // namespace
