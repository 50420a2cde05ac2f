// Updates that do not end as the host meant: a host that stops, a checksum that does not match,
// a program command's first byte lost on the line, a failed program followed by a short resend,
// a reboot turned into a no-op. Whatever reboot comes afterwards, the bootloader never starts
// an image the host has not verified whole, and a new update then installs the image.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <ostream>
#include <string>

#include "tests/e2e/session.h"

namespace e2e {
namespace {

class Interrupted : public ::testing::Test {
 protected:
  Interrupted()
      : board(board_options()), client(board), app(read_file(target_file("example-app.bin"))) {
    client.run_for(20ms);  // the bootloader starts serving
  }
  void TearDown() override {
    for (const std::string& e : client.errors()) ADD_FAILURE() << e;
  }

  // Long enough for a reboot's pause and the start-up check after it.
  bool starts() { return client.run_for(1s).stop == emu::Stop::handoff; }

  bool first_word_erased() {
    return std::ranges::all_of(area(board.chip()).first(32), [](uint8_t b) { return b == 0xFF; });
  }

  // A host that starts again once the line has been quiet installs the whole image.
  void new_update_installs(std::span<const uint8_t> image) {
    ASSERT_EQ(client.run_for(1100ms).stop, emu::Stop::time);
    ASSERT_NO_THROW(client.update(image));
    ASSERT_EQ(client.run_for(1s).stop, emu::Stop::handoff);
    EXPECT_TRUE(std::ranges::equal(area(board.chip()), padded(image)));
  }

  emu::Board board;
  Session client;
  std::vector<uint8_t> app;
};

// The host is killed after three program commands; a later one only asks for a reboot.
TEST_F(Interrupted, RebootAfterAStoppedUploadStartsNothing) {
  ASSERT_NO_THROW(client.identify());
  ASSERT_EQ(client.erase(), Status::ok);
  ASSERT_EQ(client.program_image(std::span(app).first(3 * MAX_PROGRAM)), Status::ok);

  ASSERT_NO_THROW(client.identify());
  EXPECT_EQ(client.reboot(), Status::failed) << "the host is told that nothing starts";
  EXPECT_FALSE(starts()) << "started a partial image";
  EXPECT_TRUE(first_word_erased());
  new_update_installs(app);
}

// A data byte changed on the line: the checksum differs and the host does not reboot. A later
// host that only asks for a reboot must not start the image that failed to verify.
TEST_F(Interrupted, RebootAfterAFailedVerificationStartsNothing) {
  std::vector<uint8_t> received = app;
  received[600] ^= 0x01;
  ASSERT_NO_THROW(client.identify());
  ASSERT_EQ(client.erase(), Status::ok);
  ASSERT_EQ(client.program_image(received), Status::ok);
  ASSERT_NE(client.checksum(), area_crc(app));

  ASSERT_NO_THROW(client.identify());
  EXPECT_EQ(client.reboot(), Status::failed) << "the host is told that nothing starts";
  EXPECT_FALSE(starts()) << "started an image that did not verify";
  EXPECT_TRUE(first_word_erased());
  new_update_installs(app);
}

// The command byte of a program command lost on the line, or changed into one the bootloader
// ignores: its length and data are read as commands, and this data holds a reboot with nothing
// before it that is refused, and perhaps a checksum before that. The host takes the first ok
// pair for the program command's.
struct LostCommandByte {
  std::string name;
  std::optional<uint8_t> command;  // what arrives in place of 0x27; nothing when dropped
  bool checksum_in_data = false;
};

void PrintTo(const LostCommandByte& c, std::ostream* os) {
  *os << c.name;
}

class LostCommandByteTest : public Interrupted,
                            public ::testing::WithParamInterface<LostCommandByte> {};

TEST_P(LostCommandByteTest, RebootInTheDataStartsNothing) {
  // The application, then a frame whose data is ignored bytes around 30 20, then one more.
  std::vector<uint8_t> image = app;
  image.resize((app.size() + MAX_PROGRAM - 1) / MAX_PROGRAM * MAX_PROGRAM, 0x00);
  const size_t frame = image.size();
  image.resize(frame + 2 * MAX_PROGRAM, 0x00);
  image[frame + 100] = 0x30;
  image[frame + 101] = 0x20;
  if (GetParam().checksum_in_data) {
    image[frame + 40] = 0x29;
    image[frame + 41] = 0x20;
  }

  ASSERT_NO_THROW(client.identify());
  ASSERT_EQ(client.erase(), Status::ok);
  ASSERT_EQ(client.program_image(std::span(image).first(frame)), Status::ok);
  std::vector<uint8_t> cmd{0x27, static_cast<uint8_t>(MAX_PROGRAM)};
  cmd.insert(cmd.end(), image.begin() + frame, image.begin() + frame + MAX_PROGRAM);
  cmd.push_back(0x20);
  if (GetParam().command) {
    cmd[0] = *GetParam().command;
  } else {
    cmd.erase(cmd.begin());
  }
  client.transact(cmd, GetParam().checksum_in_data ? 4 : 0, 2s);
  EXPECT_NE(client.text().find("\x12\x11"), std::string::npos)
      << "the reboot in the data gets the failed pair";
  EXPECT_FALSE(starts()) << "started a partial image";
  EXPECT_TRUE(first_word_erased());
  new_update_installs(image);
}

INSTANTIATE_TEST_SUITE_P(Line, LostCommandByteTest,
                         ::testing::Values(LostCommandByte{"Dropped", std::nullopt},
                                           LostCommandByte{"FlippedToIgnored", 0x26},
                                           LostCommandByte{"DroppedChecksumInData", std::nullopt,
                                                           true},
                                           LostCommandByte{"FlippedChecksumInData", 0x26, true}),
                         [](const auto& info) { return info.param.name; });

// A 252-byte program command fails at its fourth flash word after the second and third were
// written. The host resends only its first 32 bytes and asks for a reboot: the board must not
// start an image holding data it never acknowledged.
TEST_F(Interrupted, ShortResendAfterAFailedProgramStartsNothing) {
  board.chip().fail_program(APP_BASE + 96);
  ASSERT_NO_THROW(client.identify());
  ASSERT_EQ(client.erase(), Status::ok);
  ASSERT_EQ(client.program(std::span(app).first(MAX_PROGRAM)), Status::failed);
  EXPECT_EQ(client.program(std::span(app).first(32)), Status::invalid)
      << "programs after lost data are refused until an erase";
  EXPECT_EQ(client.reboot(), Status::failed) << "the host is told that nothing starts";
  EXPECT_FALSE(starts()) << "started an image with data missing";
  EXPECT_TRUE(first_word_erased());
  board.chip().clear_faults();
  new_update_installs(app);
}

// The reboot's 0x30 turned into the no-op 0x31 on the line: the board answers ok and stays.
// A host that looks for the bootloader after the ok pair finds it; once it has checked the
// image again, its reboot starts it. Had power gone instead, nothing starts until an update.
class RebootTurnedIntoANoOp : public Interrupted {
 protected:
  // A verified update whose reboot arrives as 31 20, answered ok.
  void SetUp() override {
    ASSERT_NO_THROW(client.identify());
    ASSERT_EQ(client.erase(), Status::ok);
    ASSERT_EQ(client.program_image(app), Status::ok);
    ASSERT_EQ(client.checksum(), area_crc(app));
    ASSERT_EQ(client.transact(std::array<uint8_t, 2>{0x31, 0x20}, 0, 2s), Status::ok);
  }
};

TEST_F(RebootTurnedIntoANoOp, LeavesTheVerifiedImageToTheNextReboot) {
  EXPECT_FALSE(starts());

  EXPECT_EQ(client.sync(), Status::ok) << "the bootloader is still there";
  EXPECT_EQ(client.checksum(), area_crc(app));
  EXPECT_EQ(client.reboot(), Status::ok);
  ASSERT_EQ(client.run_for(1s).stop, emu::Stop::handoff);
  EXPECT_TRUE(std::ranges::equal(area(board.chip()), padded(app)));
}

TEST_F(RebootTurnedIntoANoOp, ThenPowerLossStartsNothingUntilAnUpdate) {
  board.power_on();
  EXPECT_NE(client.run_for(11s).stop, emu::Stop::handoff);
  EXPECT_TRUE(first_word_erased());
  new_update_installs(app);
}

}  // namespace
}  // namespace e2e
