// A host killed during an erase leaves the erase's answer still to come. The next h7load may
// take that late 12 10 for its sync's answer, and then find the sync's own answer in front of
// its identification's: it must let the line settle and sync again, not give up.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "failure.h"
#include "operations.h"
#include "output.h"
#include "tests/e2e/session.h"

namespace e2e {
namespace {

constexpr uint8_t ERASE[] = {0x23, 0x20};

// A board with an image installed, so that the erase has every sector to clear, and a port on
// its line.
struct ErasingBoard {
  ErasingBoard() : board(board_options()), port(std::make_unique<h7load::BoardPort>(board)) {
    install_image(board.chip(), read_file(target_file("example-app.bin")));
    port->run_for(20ms);  // the bootloader starts serving
  }
  // The killed host: synced and identified, its erase sent, and nothing waited for.
  void start_erase() {
    h7load::Client killed(*port, h7load::Limits{});
    killed.sync();
    for (uint8_t parameter :
         {h7load::wire::info_protocol, h7load::wire::info_board_type, h7load::wire::info_area_size})
      killed.device_info(parameter);
    port->write(ERASE);
  }
  emu::Board board;
  std::unique_ptr<h7load::BoardPort> port;
};

// How long the erase takes on the emulated chip, from its command to its answer.
std::chrono::nanoseconds erase_time() {
  ErasingBoard b;
  b.start_erase();
  const auto sent = b.port->now();
  EXPECT_TRUE(b.port->run_until([&] { return b.port->heard().size() >= 2; }, 30s));
  return b.port->now() - sent;
}

// How long before the erase's answer the next h7load starts.
class StaleAnswer : public testing::TestWithParam<int> {};

TEST_P(StaleAnswer, TheNextHostSyncsAgainAndIdentifiesTheBoard) {
  static const auto erase = erase_time();

  ErasingBoard b;
  b.start_erase();
  b.port->run_for(erase - std::chrono::milliseconds(GetParam()));

  std::ostringstream out, err;
  h7load::Console console(h7load::Style::json, false, out, err);
  console.set_boards({"emulated board"});
  h7load::BoardOutput report(console, 0);
  try {
    h7load::Session session(std::move(b.port), h7load::Settings{}, report.report());
    EXPECT_EQ(session.area_size(), AREA_SIZE);
    h7load::run_info(session);
    EXPECT_NE(out.str().find(R"("command":"info")"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("out of step"), std::string::npos) << "the late answer was met\n"
                                                                << out.str();
  } catch (const h7load::Failure& f) {
    ADD_FAILURE() << f.what() << "\n" << out.str();
  }
}

// From the first instant the late answer can be taken for the sync's to one it comes before
// the sync is sent.
INSTANTIATE_TEST_SUITE_P(Before, StaleAnswer, testing::Values(20, 60, 120, 200, 280),
                         [](const auto& info) { return std::to_string(info.param) + "ms"; });

}  // namespace
}  // namespace e2e
