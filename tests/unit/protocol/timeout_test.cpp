// The resident timeout of one call of bootloader(): when the call returns, what cancels the
// timeout and what restores it, and the baud-rate change that also cancels it.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "kit/serial.h"
#include "protocol_test.h"

namespace h7test {
namespace {

struct Input {
  uint64_t at_ns;
  Bytes bytes;
};

struct TimeoutCase {
  std::string name;
  uint32_t timeout_ms;
  std::vector<Input> inputs;
  // When the call returns; nullopt: still serving at the end of the run (60 s).
  std::optional<uint64_t> returns_at;
  std::function<void(sim::Chip&)> setup = nullptr;
};

void PrintTo(const TimeoutCase& c, std::ostream* os) {
  *os << c.name;
}

class Timeout : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(Timeout, ReturnsWhenDue) {
  const TimeoutCase& c = GetParam();
  TestBoard board;
  if (c.setup) c.setup(board.chip);
  for (const auto& in : c.inputs) board.send(in.at_ns, in.bytes);
  auto ended = board.run_bootloader(c.timeout_ms, sec(60));
  if (c.returns_at) {
    ASSERT_EQ(ended, kit::host::Ended::returned);
    // The idle poll tests the timeout every 0.5 ms.
    EXPECT_GE(board.host.now_ns(), *c.returns_at);
    EXPECT_LE(board.host.now_ns(), *c.returns_at + ms(2));
  } else {
    EXPECT_EQ(ended, kit::host::Ended::stopped);
  }
}

const Bytes REFUSE = {0x34};

INSTANTIATE_TEST_SUITE_P(
    Rules, Timeout,
    ::testing::Values(
        TimeoutCase{"no_input", 10000, {}, sec(10)},
        TimeoutCase{"zero_never_returns", 0, {}, std::nullopt},
        TimeoutCase{"ignored_bytes_do_not_cancel", 10000, {{sec(5), {0x00, 0x20, 0xFF}}}, sec(10)},
        TimeoutCase{"good_replies_before_established_do_not_cancel",
                    10000,
                    {{sec(1), cat({sync_cmd(), info_cmd(1), info_cmd(2), info_cmd(3), {0x31}})}},
                    sec(10)},
        TimeoutCase{"established_cancels", 10000, {{sec(1), establish_cmds()}}, std::nullopt},
        TimeoutCase{"established_with_sync_last_cancels",
                    10000,
                    {{sec(1), cat({info_cmd(4), info_cmd(2), info_cmd(1), sync_cmd()})}},
                    std::nullopt},
        TimeoutCase{"refusal_after_expiry_returns_at_once",
                    10000,
                    {{sec(1), establish_cmds()}, {sec(12), REFUSE}},
                    sec(12)},
        TimeoutCase{"refusal_before_expiry_keeps_countdown",
                    10000,
                    {{sec(1), establish_cmds()}, {sec(5), REFUSE}},
                    sec(10)},
        TimeoutCase{"good_reply_cancels_again",
                    10000,
                    {{sec(1), establish_cmds()}, {sec(2), REFUSE}, {sec(3), {0x31}}},
                    std::nullopt},
        TimeoutCase{"set_baud_cancels",
                    10000,
                    {{sec(1), establish_cmds()}, {sec(2), REFUSE}, {sec(3), set_baud_cmd(115200)}},
                    std::nullopt},
        TimeoutCase{"refusal_after_set_baud_restores",
                    10000,
                    {{sec(1), establish_cmds()}, {sec(3), set_baud_cmd(115200)}, {sec(12), REFUSE}},
                    sec(12)},
        TimeoutCase{"erase_commits",
                    10000,
                    {{sec(1), cat({establish_cmds(), erase_cmd()})}, {sec(12), REFUSE}},
                    std::nullopt},
        TimeoutCase{"failed_erase_commits",
                    10000,
                    {{sec(1), cat({establish_cmds(), erase_all_cmd()})}, {sec(12), REFUSE}},
                    std::nullopt,
                    [](sim::Chip& chip) { chip.fail_erase(1); }},
        TimeoutCase{"gated_erase_does_not_commit", 10000, {{sec(1), erase_cmd()}}, sec(10)},
        TimeoutCase{"command_in_progress_not_cut_short",
                    10000,
                    {{ms(9999), {0x22}}, {ms(10900), {0x01, 0x20}}},
                    ms(10900)},
        TimeoutCase{"reboot_ends_after_pause", 0, {{sec(1), reboot_cmd()}}, sec(1) + ms(100)},
        TimeoutCase{"refused_reboot_does_not_end", 0, {{sec(1), {0x30, 0x21}}}, std::nullopt}),
    [](const auto& info) { return info.param.name; });

// A baud change: the ok pair leaves at the old rate, the port runs at the new one 5 ms later,
// and nothing is read in between.
TEST(SetBaud, AnswersAtOldRateThenSwitches) {
  TestBoard board;
  Conversation host(board, us(100));
  host.add(establish_cmds(), establish_replies().size());
  host.add(set_baud_cmd(115200), 2);
  host.add({0x31}, 2);
  std::vector<uint32_t> brr_at_reply;
  host.on_reply = [&](size_t, uint64_t) { brr_at_reply.push_back(SD7.brr); };
  host.start(ms(1));
  board.run_bootloader(0, sec(1));
  ASSERT_EQ(host.replies().size(), 3u);
  EXPECT_EQ(host.replies()[1], OK);
  EXPECT_EQ(host.replies()[2], OK);
  EXPECT_EQ(brr_at_reply, (std::vector<uint32_t>{50, 50, 868}));
  // The noop arrived 0.1 ms after the pair and waited out the pause.
  EXPECT_GE(host.reply_times()[2], host.reply_times()[1] + ms(5));
  EXPECT_LE(host.reply_times()[2], host.reply_times()[1] + ms(6));
  EXPECT_EQ(board.link.bauds(), (std::vector<uint32_t>{2000000, 115200}));
}

// Rates without a usable divisor, and those below 9600, leave the port as it was; the session
// goes on at the old rate.
struct BaudCase {
  uint32_t rate;
  uint32_t brr;  // divisor afterwards
};

class SetBaudRate : public ::testing::TestWithParam<BaudCase> {};

TEST_P(SetBaudRate, ProgramsDivisorOrKeepsOldRate) {
  TestBoard board;
  Conversation host(board);
  host.add(establish_cmds(), establish_replies().size());
  host.add(set_baud_cmd(GetParam().rate), 2);
  host.add({0x31}, 2);
  host.start(ms(1));
  board.run_bootloader(0, sec(1));
  ASSERT_EQ(host.replies().size(), 3u);
  EXPECT_EQ(host.replies()[1], OK);
  EXPECT_EQ(SD7.brr, GetParam().brr);
  std::vector<uint32_t> bauds = {2000000};
  if (GetParam().brr != 50) bauds.push_back(GetParam().rate);
  EXPECT_EQ(board.link.bauds(), bauds);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, SetBaudRate,
    ::testing::Values(BaudCase{0, 50}, BaudCase{6451613, 50}, BaudCase{0xFFFFFFFF, 50},
                      BaudCase{1525, 50}, BaudCase{6451612, 16}, BaudCase{1526, 50},
                      BaudCase{9599, 50}, BaudCase{9600, 10417}, BaudCase{921600, 109}),
    [](const auto& info) { return "rate_" + std::to_string(info.param.rate); });

}  // namespace
}  // namespace h7test
