// h7load's client on a board port keeps to the board's virtual clock: its limits are virtual
// time, and a session is the same every time it runs.
#include <gtest/gtest.h>

#include <utility>

#include "tests/e2e/session.h"

namespace e2e {
namespace {

// A sync lost on the line costs the first attempt's quiet line and its limit, then the longer
// quiet line before the second attempt, each of them virtual time; the same session run twice
// takes the same time to the nanosecond.
TEST(BoardPort, LimitsRunOnTheVirtualClockAndASessionRepeatsExactly) {
  const std::vector<uint8_t> app = read_file(target_file("example-app.bin"));
  const auto run = [&app] {
    emu::Board board(board_options());
    const h7load::Limits limits;
    Session client(board, limits);
    bool lost = false;
    client.set_line([&lost](std::vector<uint8_t>& frame) {
      if (!std::exchange(lost, true)) frame.clear();
    });
    client.run_for(20ms);
    const uint64_t start = board.now_ns();
    EXPECT_EQ(client.sync(), Status::ok);
    const auto synced = std::chrono::nanoseconds(board.now_ns() - start);
    EXPECT_GE(synced, 10ms + limits.sync + h7load::wire::longest_byte_limit + 100ms);
    EXPECT_LT(synced, 10ms + limits.sync + h7load::wire::longest_byte_limit + 110ms);
    EXPECT_NO_THROW(client.update(app));
    return std::pair{synced, board.now_ns()};
  };
  EXPECT_EQ(run(), run());
}

}  // namespace
}  // namespace e2e
