// Protocol sessions as tables: the bytes a host sends, at given virtual times, and the bytes the
// loop answers. Every case runs bootloader(0) on a fresh board.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "protocol_test.h"

namespace h7test {
namespace {

// One burst from the host: the bytes are queued on the link before the run starts, the first of
// them due at at_ns on the virtual clock.
struct Input {
  uint64_t at_ns;
  Bytes bytes;
};

// One row of the table. The expected bytes are the whole output of the run, so a missing reply, an
// extra one or a wrong order all fail the case.
struct SessionCase {
  std::string name;
  std::vector<Input> inputs;
  Bytes expected;
  // Changes the simulated chip before anything runs, for instance its flash contents or ID code;
  // null leaves the fresh chip as it is.
  std::function<void(sim::Chip&)> setup = nullptr;
};

// GoogleTest finds this overload through the argument's namespace and uses it in failure messages,
// so it has to stay in the same namespace as SessionCase.
void PrintTo(const SessionCase& c, std::ostream* os) {
  *os << c.name;
}

class Session : public ::testing::TestWithParam<SessionCase> {};

// Queues every input, runs the loop past the last one and compares all that was sent. Replies are
// not timed here, only their content and order.
TEST_P(Session, RepliesAsTabled) {
  const SessionCase& c = GetParam();
  TestBoard board;
  if (c.setup) c.setup(board.chip);
  uint64_t end = 0;
  for (const auto& in : c.inputs) {
    board.send(in.at_ns, in.bytes);
    // Taking the maximum lets a row list its inputs in any order.
    end = std::max(end, in.at_ns);
  }
  // A timeout of 0 never expires, so except after an accepted reboot the run is ended by its
  // limit, 3 s after the last input starts. That leaves room for pending byte limits to run out
  // and their refusals to be sent.
  board.run_bootloader(0, end + sec(3));
  EXPECT_EQ(board.link.sent_bytes(), c.expected);
}

// Builds every byte value that does not start a command. The end byte 0x20 is among them, which is
// why a leftover one after a refused command draws no reply of its own.
Bytes ignored_bytes() {
  Bytes out;
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never end.
  for (int b = 0; b <= 0xFF; b++) {
    bool listed = (b >= 0x21 && b <= 0x23) || (b >= 0x27 && b <= 0x2C) || b == 0x2E || b == 0x30 ||
                  b == 0x31 || (b >= 0x33 && b <= 0x35) || b == 0x37 || b == 0x40;
    if (!listed) out.push_back(static_cast<uint8_t>(b));
  }
  return out;
}

// Word i of the area holds i.
void numbered_words(sim::Chip& chip) {
  // Twelve words are enough for the row that uses them: it expects words 7 to 10, which are bytes
  // 28 to 43 of the area. The flash array starts at FLASH_BASE, so word 0 lands at index 0x20000.
  for (uint32_t i = 0; i < 12; i++) {
    Bytes w = le32(i);
    std::copy(w.begin(), w.end(), chip.flash().begin() + (AREA_BASE - FLASH_BASE + i * 4));
  }
}

// The test pattern for read-back: offsets 0, 1 and 8 give 1, 8 and 57. As 7 is odd, the values
// repeat only after 256 bytes, so a read from a slightly wrong offset cannot match.
uint8_t area_byte(uint32_t offset) {
  return static_cast<uint8_t>(offset * 7 + 1);
}

// Fills just the first 64 bytes of the area, so a row that compares against area_bytes() has to
// stay below offset 64.
void numbered_area_start(sim::Chip& chip) {
  for (uint32_t i = 0; i < 64; i++) chip.flash()[AREA_BASE - FLASH_BASE + i] = area_byte(i);
}

// The expected reply data for a read of n bytes at offset from, computed from the pattern and not
// from the chip's flash.
Bytes area_bytes(uint32_t from, uint32_t n) {
  Bytes out;
  for (uint32_t i = from; i < from + n; i++) out.push_back(area_byte(i));
  return out;
}

// Twenty bytes: the bare OK of the sync, then a word and an OK for each of the three information
// requests.
const Bytes ESTABLISHED = establish_replies();

// In many rows 0x31 is a probe: it is answered OK without an end byte, so it shows where command
// reading resumed. The gated program frame 27 04 00 31 00 00 20 gives INVALID for 0x27, then OK
// for the 0x31 in its data, while the rest is ignored. The gated baud rate 115200 is sent as 00 C2
// 01 00, all ignored bytes, so a single INVALID remains. Row names become test names and must be
// unique, made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Commands, Session,
    ::testing::Values(
        SessionCase{"identify", {{ms(1), establish_cmds()}}, ESTABLISHED},
        SessionCase{"board_revision_and_external_flash",
                    {{ms(1), cat({info_cmd(3), info_cmd(6)})}},
                    cat({le32(0), OK, le32(0), OK})},
        SessionCase{"vector_words_from_flash",
                    {{ms(1), info_cmd(5)}},
                    cat({le32(7), le32(8), le32(9), le32(10), OK}),
                    numbered_words},
        SessionCase{"info_out_of_range",
                    {{ms(1), cat({info_cmd(0), info_cmd(7), info_cmd(0xFF)})}},
                    cat({INVALID, INVALID, INVALID})},
        SessionCase{"info_without_eoc", {{ms(1), {0x22, 0x01, 0x21}}}, INVALID},
        SessionCase{"sync_wrong_eoc", {{ms(1), {0x21, 0x22, 0x21, 0x20}}}, cat({INVALID, OK})},
        SessionCase{"sync_eoc_in_time", {{ms(1), {0x21}}, {ms(2), {0x20}}}, OK},
        SessionCase{"sync_eoc_late_is_then_ignored", {{ms(1), {0x21}}, {ms(4), {0x20}}}, INVALID},
        SessionCase{
            "noops_and_refusal", {{ms(1), {0x31, 0x20, 0x35, 0x34}}}, cat({OK, OK, INVALID})},
        SessionCase{"unlisted_bytes_ignored", {{ms(1), ignored_bytes()}}, {}},
        SessionCase{
            "set_baud_gated_rate_read_as_commands", {{ms(1), set_baud_cmd(115200)}}, INVALID},
        SessionCase{"set_baud_gated_after_sync_only",
                    {{ms(1), cat({sync_cmd(), info_cmd(1), info_cmd(2), set_baud_cmd(115200)})}},
                    cat({OK, le32(5), OK, le32(1070), OK, INVALID})},
        SessionCase{
            "erase_gated", {{ms(1), cat({erase_cmd(), erase_all_cmd()})}}, cat({INVALID, INVALID})},
        SessionCase{"erase_gated_without_sync",
                    {{ms(1), cat({info_cmd(1), info_cmd(2), info_cmd(4), erase_cmd()})}},
                    cat({le32(5), OK, le32(1070), OK, le32(0x1A0000), OK, INVALID})},
        SessionCase{"program_gated_data_read_as_commands",
                    {{ms(1), program_cmd(Bytes{0x00, 0x31, 0x00, 0x00})}},
                    cat({INVALID, OK})},
        SessionCase{
            "program_before_erase",
            {{ms(1), cat({establish_cmds(), program_cmd(Bytes{}), program_cmd(Bytes(4, 0x00))})}},
            cat({ESTABLISHED, OK, INVALID})},
        SessionCase{
            "program_length_not_word_multiple_refused_at_once",
            {{ms(1), cat({establish_cmds(), erase_cmd(), {0x27, 0x06, 0x31}, {0x27, 0xFD, 0x31}})}},
            cat({ESTABLISHED, OK, INVALID, OK, INVALID, OK})},
        SessionCase{
            "read_back_advances_and_info_rewinds",
            {{ms(1), cat({read_back_cmd(8), read_back_cmd(4), info_cmd(3), read_back_cmd(4)})}},
            cat({area_bytes(0, 8), OK, area_bytes(8, 4), OK, le32(0), OK, area_bytes(0, 4), OK}),
            numbered_area_start},
        SessionCase{
            "read_back_bad_length", {{ms(1), cat({{0x28, 0x06}, {0x31}})}}, cat({INVALID, OK})},
        SessionCase{"read_back_zero_length", {{ms(1), read_back_cmd(0)}}, OK},
        SessionCase{"otp_words",
                    {{ms(1), cat({{0x2A}, le32(7), {0x20}, {0x37}, le32(0xFFFFFFFF), {0x20}})}},
                    cat({le32(0), OK, le32(0), OK})},
        SessionCase{"otp_word_truncated",
                    {{ms(1), {0x2A, 0x01, 0x02, 0x03}}, {ms(200), {0x31}}},
                    cat({INVALID, OK})},
        SessionCase{"chip_id",
                    {{ms(1), {0x2C, 0x20}}},
                    cat({le32(0x20036450), OK}),
                    [](sim::Chip& chip) { chip.set_idcode(0x20036450); }},
        SessionCase{"chip_text",
                    {{ms(1), {0x2E, 0x20}}},
                    cat({le32(19),
                         Bytes{'S', 'T', 'M', '3', '2', 'H', '7', '4', '3', '/', '7', '5', '3', '/',
                               '7', '5', '0', ',', 'V'},
                         OK}),
                    [](sim::Chip& chip) { chip.set_idcode(0x20036450); }},
        SessionCase{"chip_commands_without_eoc",
                    {{ms(1), {0x2C, 0x21, 0x2E, 0x00}}},
                    cat({INVALID, INVALID})},
        SessionCase{
            "checksum_of_erased_area", {{ms(1), checksum_cmd()}}, cat({le32(area_crc({})), OK})},
        SessionCase{"reboot_with_nothing_programmed", {{ms(1), reboot_cmd()}}, OK}),
    [](const auto& info) { return info.param.name; });

// Per-byte time limits: the last part of a command arrives a given time after the part before;
// within the limit the command is answered, beyond it refused, and the late bytes are then read
// as command bytes (chosen here to be ignored ones).
struct LimitCase {
  std::string name;
  Bytes prefix;  // sent first; its replies are prefix_reply
  Bytes prefix_reply;
  Bytes head;
  Bytes tail;
  // Measured from the last byte of head to the first byte of tail.
  uint64_t delay_ns;
  Bytes expected;  // after prefix_reply
};

void PrintTo(const LimitCase& c, std::ostream* os) {
  *os << c.name;
}

class TimeLimit : public ::testing::TestWithParam<LimitCase> {};

// Sends prefix, head and tail as three bursts and varies only the pause before the tail, so the
// outcome depends on that one gap.
TEST_P(TimeLimit, BoundsEachGap) {
  const LimitCase& c = GetParam();
  TestBoard board;
  board.send(ms(1), c.prefix);
  // The prefix (an erase at most) is done well within a second.
  board.send(sec(1), c.head, us(5));
  // The first head byte is due at 1 s and the others follow 5 µs apart, so four bytes end at 1 s +
  // 15 µs. The head must not be empty, or size() - 1 would wrap.
  uint64_t head_end = sec(1) + us(5) * (c.head.size() - 1);
  board.send(head_end + c.delay_ns, c.tail);
  board.run_bootloader(0, head_end + c.delay_ns + sec(2));
  EXPECT_EQ(board.link.sent_bytes(), cat({c.prefix_reply, c.expected}));
}

// Programming data is refused until an erase has been done, so the program rows need this longer
// prefix to get as far as the limit under test.
const Bytes ERASED_PREFIX = cat({establish_cmds(), erase_cmd()});
const Bytes ERASED_REPLY = cat({establish_replies(), OK});

// Turns each row into two cases that differ only in the delay and the expected reply. A 2 ms limit
// is tried with gaps of 1.1 ms and 3 ms.
std::vector<LimitCase> limit_cases() {
  struct Limit {
    std::string name;
    Bytes prefix, prefix_reply, head, tail, ok_reply;
    // Has to be at least 1, because 0.9 ms is subtracted from it for the case in time.
    uint64_t limit_ms;
  };
  // Each command is cut just before the byte whose limit is tested. For set_baud_word_gap the head
  // holds 0x33 and three bytes of the rate, 00 C2 01, and the tail starts with the fourth.
  const std::vector<Limit> limits = {
      {"sync_eoc", {}, {}, {0x21}, {0x20}, OK, 2},
      {"info_parameter", {}, {}, {0x22}, {0x03, 0x20}, cat({le32(0), OK}), 1000},
      {"info_eoc", {}, {}, {0x22, 0x03}, {0x20}, cat({le32(0), OK}), 2},
      {"otp_word_gap", {}, {}, {0x2A, 0x00, 0x00, 0x00}, {0x00, 0x20}, cat({le32(0), OK}), 100},
      {"serial_word_gap", {}, {}, {0x2B, 0x0C}, {0x00, 0x00, 0x00, 0x20}, cat({le32(0), OK}), 100},
      {"read_back_length", {}, {}, {0x28}, {0x00, 0x20}, OK, 50},
      {"read_back_eoc", {}, {}, {0x28, 0x00}, {0x20}, OK, 2},
      {"checksum_eoc", {}, {}, {0x29}, {0x20}, cat({le32(area_crc({})), OK}), 2},
      {"reboot_eoc", {}, {}, {0x30}, {0x20}, OK, 1000},
      {"set_baud_word_gap",
       establish_cmds(),
       establish_replies(),
       {0x33, 0x00, 0xC2, 0x01},
       {0x00, 0x20},
       OK,
       100},
      {"erase_eoc", establish_cmds(), establish_replies(), {0x23}, {0x20}, OK, 2},
      {"program_length", ERASED_PREFIX, ERASED_REPLY, {0x27}, {0x00, 0x20}, OK, 50},
      {"program_data_byte",
       ERASED_PREFIX,
       ERASED_REPLY,
       {0x27, 0x04, 0x00, 0x00},
       {0x00, 0x00, 0x20},
       OK,
       1000},
      {"program_eoc",
       ERASED_PREFIX,
       ERASED_REPLY,
       {0x27, 0x04, 0x00, 0x00, 0x00, 0x00},
       {0x20},
       OK,
       200},
  };
  std::vector<LimitCase> cases;
  for (const auto& l : limits) {
    // Before the limit; just after it (the 0.5 ms margin covers the wait's own rounding).
    cases.push_back({l.name + "_in_time", l.prefix, l.prefix_reply, l.head, l.tail,
                     ms(l.limit_ms) - us(900), l.ok_reply});
    // One INVALID is the entire answer, as the tail that arrives after the refusal holds ignored
    // bytes only.
    cases.push_back({l.name + "_late", l.prefix, l.prefix_reply, l.head, l.tail,
                     ms(l.limit_ms) + ms(1), INVALID});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Limits, TimeLimit, ::testing::ValuesIn(limit_cases()),
                         [](const auto& info) { return info.param.name; });

// The identifier words by byte offset; offsets outside the three words read as 0.
struct SerialWordCase {
  uint32_t offset;
  uint32_t expected;
};

class SerialWord : public ::testing::TestWithParam<SerialWordCase> {};

// Gives the three identifier words distinct values, so a word returned for the wrong offset shows
// up as a mismatch.
TEST_P(SerialWord, AnswersIdentifierWord) {
  TestBoard board;
  board.chip.set_uid(0x11223344, 0x55667788, 0x99AABBCC);
  board.send(ms(1), cat({{0x2B}, le32(GetParam().offset), {0x20}}));
  board.run_bootloader(0, sec(1));
  EXPECT_EQ(board.link.sent_bytes(), cat({le32(GetParam().expected), OK}));
}

// Besides the three valid offsets, 12 is the first one past the end and 2 lies inside but is not
// word aligned. The two large values would be negative as signed numbers, and 0xFFFFFFFC wraps to
// 0 when 4 is added. Names use the unsigned decimal offset, which has no minus sign.
INSTANTIATE_TEST_SUITE_P(
    Offsets, SerialWord,
    ::testing::Values(SerialWordCase{0, 0x11223344}, SerialWordCase{4, 0x55667788},
                      SerialWordCase{8, 0x99AABBCC}, SerialWordCase{12, 0}, SerialWordCase{2, 0},
                      SerialWordCase{0xFFFFFFFC, 0}, SerialWordCase{0x80000000, 0}),
    [](const auto& info) { return "offset_" + std::to_string(info.param.offset); });

}  // namespace
}  // namespace h7test
