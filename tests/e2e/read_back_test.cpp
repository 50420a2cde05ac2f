// Reading the firmware area back on the emulated board: the flash as it stands, byte for byte,
// with one read-back command unanswered at a time or several, each next command arriving while
// the replies before it are still on the wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tests/e2e/session.h"

namespace e2e {
namespace {

class ReadBack : public ::testing::TestWithParam<unsigned> {
 protected:
  ReadBack() : board(board_options()), client(board) { client.run_for(20ms); }
  void TearDown() override {
    for (const std::string& e : client.errors()) ADD_FAILURE() << e;
  }

  emu::Board board;
  Session client;
};

TEST_P(ReadBack, GivesTheWholeAreaAsTheFlashHoldsIt) {
  std::vector<uint8_t> image(AREA_SIZE);
  std::mt19937 rng(7);
  for (uint8_t& b : image) b = static_cast<uint8_t>(rng());
  install_image(board.chip(), image);
  ASSERT_NO_THROW(client.identify());  // the resident timeout would end the call meanwhile

  const std::optional<std::vector<uint8_t>> got = client.read_area(AREA_SIZE, GetParam());
  ASSERT_TRUE(got) << "a read-back command was not answered with its data and the ok pair";
  ASSERT_EQ(got->size(), image.size());
  const auto [mine, theirs] = std::ranges::mismatch(*got, image);
  EXPECT_TRUE(mine == got->end()) << "differs at offset " << mine - got->begin();
}

INSTANTIATE_TEST_SUITE_P(InFlight, ReadBack, ::testing::Values(1u, 2u),
                         [](const auto& info) { return std::to_string(info.param); });

}  // namespace
}  // namespace e2e
