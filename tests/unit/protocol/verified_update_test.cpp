// When a reboot writes the held-back first flash word: only after a checksum answered ok that
// followed the last program command, with no erase, program, lost data or sync in between. A
// reboot after program commands that no checksum has verified gets the failed pair.
// Reading back and device information leave a verified update verified. Once program data has
// been lost, program commands are refused until the next erase.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>

#include "protocol_test.h"

namespace h7test {
namespace {

constexpr sim::FlashTimings FAST{us(2), ms(2)};

// An established host that has erased the area and programmed `image`; each case adds its
// commands after that.
class Gate : public ::testing::Test {
 protected:
  Gate() : board(FAST), host(board) {
    host.add(establish_cmds(), establish_replies().size());
    host.add(erase_cmd(), 2);
    host.add(program_cmd(image), 2);
  }

  void run() {
    host.start(ms(1));
    board.run_bootloader(0, sec(5));
  }

  // Replies of the commands added by the test.
  std::vector<Bytes> replies() const {
    if (host.replies().size() < 3) return {};
    return {host.replies().begin() + 3, host.replies().end()};
  }

  Bytes area(uint32_t offset, uint32_t n) const {
    auto f = board.chip.flash().subspan(AREA_BASE - FLASH_BASE + offset, n);
    return {f.begin(), f.end()};
  }

  const Bytes image = random_bytes(64, 21);
  TestBoard board;
  Conversation host;
};

// Zero bytes stand for a reply of that length, data and the ok pair.
const Bytes CRC_LEN(6);
const Bytes INFO_LEN(6);
const Bytes READ_8_LEN(10);

bool data_then_ok(const Bytes& expected) {
  return std::ranges::all_of(expected, [](uint8_t b) { return b == 0; });
}

// 32 bytes more, at offset 64.
Bytes program_more() {
  return program_cmd(random_bytes(32, 22));
}

struct GateCase {
  std::string name;
  std::vector<Bytes> commands;  // after the image, each sent once the one before has answered
  std::vector<Bytes> replies;
  bool first_word_written;
  std::optional<uint32_t> failing_offset = std::nullopt;  // a flash word that does not program
};

void PrintTo(const GateCase& c, std::ostream* os) {
  *os << c.name;
}

class GateTable : public Gate, public ::testing::WithParamInterface<GateCase> {};

TEST_P(GateTable, RebootWritesTheFirstWordOnlyAfterAVerifiedUpdate) {
  const GateCase& c = GetParam();
  if (c.failing_offset) board.chip.fail_program(AREA_BASE + *c.failing_offset);
  ASSERT_EQ(c.commands.size(), c.replies.size());
  for (size_t i = 0; i < c.commands.size(); i++) host.add(c.commands[i], c.replies[i].size());
  run();
  std::vector<Bytes> got = replies();
  ASSERT_EQ(got.size(), c.replies.size());
  for (size_t i = 0; i < got.size(); i++) {
    if (data_then_ok(c.replies[i])) {
      EXPECT_EQ(Bytes(got[i].end() - 2, got[i].end()), OK) << "reply " << i;
    } else {
      EXPECT_EQ(got[i], c.replies[i]) << "reply " << i;
    }
  }
  EXPECT_EQ(area(0, 32),
            c.first_word_written ? Bytes(image.begin(), image.begin() + 32) : Bytes(32, 0xFF));
}

INSTANTIATE_TEST_SUITE_P(
    Between, GateTable,
    ::testing::Values(
        GateCase{"checksum_then_reboot", {checksum_cmd(), reboot_cmd()}, {CRC_LEN, OK}, true},
        // The read-back verification of the update, step by step, keeps it verified.
        GateCase{"info_and_read_back_between",
                 {checksum_cmd(), info_cmd(1), read_back_cmd(8), reboot_cmd()},
                 {CRC_LEN, INFO_LEN, READ_8_LEN, OK},
                 true},
        GateCase{"checksum_repeated",
                 {checksum_cmd(), checksum_cmd(), reboot_cmd()},
                 {CRC_LEN, CRC_LEN, OK},
                 true},
        GateCase{"no_checksum", {reboot_cmd()}, {FAILED}, false},
        GateCase{"program_between",
                 {checksum_cmd(), program_more(), reboot_cmd()},
                 {CRC_LEN, OK, FAILED},
                 false},
        GateCase{"program_between_then_checksum",
                 {checksum_cmd(), program_more(), checksum_cmd(), reboot_cmd()},
                 {CRC_LEN, OK, CRC_LEN, OK},
                 true},
        GateCase{"zero_length_program_between",
                 {checksum_cmd(), program_cmd(Bytes{}), reboot_cmd()},
                 {CRC_LEN, OK, FAILED},
                 false},
        GateCase{
            "erase_between", {checksum_cmd(), erase_cmd(), reboot_cmd()}, {CRC_LEN, OK, OK}, false},
        // Refused after the gate at once: the reboot right behind it is read as a command.
        GateCase{"refused_program_between",
                 {checksum_cmd(), {0x27, 0x06}, reboot_cmd()},
                 {CRC_LEN, INVALID, FAILED},
                 false},
        GateCase{"failed_write_between",
                 {checksum_cmd(), program_more(), reboot_cmd()},
                 {CRC_LEN, FAILED, FAILED},
                 false,
                 64},
        // A host that syncs again checks the image again before its reboot counts.
        GateCase{"sync_between",
                 {checksum_cmd(), sync_cmd(), reboot_cmd()},
                 {CRC_LEN, OK, FAILED},
                 false},
        GateCase{"sync_then_checksum_again",
                 {checksum_cmd(), sync_cmd(), checksum_cmd(), reboot_cmd()},
                 {CRC_LEN, OK, CRC_LEN, OK},
                 true},
        // Bytes out of step while the image arrives: bytes were lost on the line. After the
        // checksum they are not, so that a reboot turned into a no-op can be sent again.
        GateCase{"ignored_byte_while_receiving",
                 {cat({{0x26}, checksum_cmd()}), reboot_cmd()},
                 {CRC_LEN, FAILED},
                 false},
        GateCase{"refused_command_while_receiving",
                 {{0x34}, checksum_cmd(), reboot_cmd()},
                 {INVALID, CRC_LEN, FAILED},
                 false},
        GateCase{"no_op_and_eoc_after_checksum",
                 {checksum_cmd(), {0x31, 0x20}, reboot_cmd()},
                 {CRC_LEN, OK, OK},
                 true},
        // A checksum whose flush fails loses the data: nothing verified.
        GateCase{"failed_flush",
                 {program_cmd(Bytes(4, 0x5A)), checksum_cmd(), checksum_cmd(), reboot_cmd()},
                 {OK, INVALID, CRC_LEN, FAILED},
                 false,
                 64}),
    [](const auto& info) { return info.param.name; });

// What loses program data; after it every program command is read whole and refused, even
// one whose data holds a reboot, until an erase. Then the image programs and starts again.
struct LossCase {
  std::string name;
  Bytes loss;  // the command that loses data
  Bytes loss_reply;
  std::optional<uint32_t> failing_offset = std::nullopt;
};

void PrintTo(const LossCase& c, std::ostream* os) {
  *os << c.name;
}

class LostData : public Gate, public ::testing::WithParamInterface<LossCase> {};

TEST_P(LostData, RefusesProgramsUntilErase) {
  const LossCase& c = GetParam();
  if (c.failing_offset) board.chip.fail_program(AREA_BASE + *c.failing_offset);
  host.add(c.loss, 2);
  host.add(program_cmd(Bytes{0x30, 0x20, 0x30, 0x20}), 2);
  host.add(program_more(), 2);
  host.add(checksum_cmd(), 6);
  host.add(erase_cmd(), 2);
  host.add(program_cmd(image), 2);
  host.add(checksum_cmd(), 6);
  host.add(reboot_cmd(), 2);
  run();
  const Bytes stored = cat({Bytes(32, 0xFF), Bytes(image.begin() + 32, image.end())});
  const Bytes crc_lost = cat({le32(area_crc(stored)), OK});
  EXPECT_EQ(replies(), (std::vector<Bytes>{c.loss_reply, INVALID, INVALID, crc_lost, OK, OK,
                                           cat({le32(area_crc(image)), OK}), OK}));
  EXPECT_EQ(area(0, 64), image);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, LostData,
    ::testing::Values(LossCase{"failed_write", program_more(), FAILED, 64},
                      LossCase{"length_not_word_multiple", {0x27, 0x05}, INVALID},
                      LossCase{"refused_command", {0x34}, INVALID},
                      LossCase{"wrong_eoc", {0x27, 0x04, 1, 2, 3, 4, 0x21}, INVALID}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace h7test
