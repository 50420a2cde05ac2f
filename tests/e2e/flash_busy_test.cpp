// The real image while flash programs, with the core's caches on and flash reads stalled while
// their bank is busy: no received byte is lost to a UART overrun, and a flash word that does not
// program is found although the data cache holds what was stored.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tests/e2e/session.h"

namespace e2e {
namespace {

constexpr size_t HELD_BYTES = 32;  // read back as FF until the reboot command writes them

class FlashBusy : public ::testing::Test {
 protected:
  FlashBusy() : board(board_options()), client(board) {
    client.run_for(20ms);  // the bootloader starts serving
  }
  void TearDown() override {
    for (const std::string& e : client.errors()) ADD_FAILURE() << e;
  }

  emu::Board board;
  Session client;
};

// 1 MiB from the area's start reaches into bank 2; the bootloader runs from bank 1.
std::vector<uint8_t> mebibyte_image() {
  std::vector<uint8_t> image(1 << 20);
  std::mt19937 random(7);
  std::ranges::generate(image, [&random] { return static_cast<uint8_t>(random()); });
  return image;
}

TEST_F(FlashBusy, UpdateOverBothBanksWithTwoCommandsInFlightLosesNoByte) {
  const std::vector<uint8_t> image = mebibyte_image();
  ASSERT_NO_THROW(client.identify());
  ASSERT_EQ(client.erase(), Status::ok);
  ASSERT_EQ(client.program_image(image, 2), Status::ok);
  EXPECT_EQ(client.checksum(), area_crc(image));
  EXPECT_EQ(board.uart7_overruns(), 0u);

  const std::optional<std::vector<uint8_t>> read = client.read_area(AREA_SIZE);
  ASSERT_TRUE(read.has_value());
  std::vector<uint8_t> expected = padded(image);
  std::fill_n(expected.begin(), HELD_BYTES, uint8_t{0xFF});
  EXPECT_TRUE(std::ranges::equal(*read, expected));
  EXPECT_EQ(board.uart7_overruns(), 0u);
}

// The block is read (and cached) before it is programmed, and the program stores update the
// cached copy: only a read of the array shows that the word kept its erased contents.
TEST_F(FlashBusy, FlashWordThatDoesNotProgramFailsTheUpdateAndIsNotStarted) {
  const std::vector<uint8_t> app = read_file(target_file("example-app.bin"));
  ASSERT_GT(app.size(), 0x400u);
  board.chip().fail_program(APP_BASE + 0x200);
  ASSERT_NO_THROW(client.identify());
  ASSERT_EQ(client.erase(), Status::ok);
  EXPECT_EQ(client.program_image(app), Status::failed);
  client.reboot();
  EXPECT_EQ(client.run_for(1s).stop, emu::Stop::time);
  EXPECT_TRUE(client.handoffs().empty());
}

}  // namespace
}  // namespace e2e
