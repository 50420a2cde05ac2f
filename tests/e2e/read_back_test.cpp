// Reading the firmware area back on the emulated board: the flash as it stands, byte for byte,
// with one read-back command unanswered at a time or several, each next command arriving while
// the replies before it are still on the wire; words with a single-bit error read as their data.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "hw/regs.h"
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

// Flash words with a single bit in error read as their data: the read back and the checksum
// are those of the image, and the flash of each bank records the correction.
TEST(CorrectedWords, ReadBackAndChecksumAsTheirData) {
  emu::Board board(board_options());
  Session client(board);
  client.run_for(20ms);
  std::vector<uint8_t> image(AREA_SIZE);
  std::mt19937 rng(8);
  for (uint8_t& b : image) b = static_cast<uint8_t>(rng());
  install_image(board.chip(), image);
  ASSERT_NO_THROW(client.identify());
  const std::optional<uint32_t> crc = client.checksum();
  ASSERT_TRUE(crc);
  for (uint32_t offset : {0x40u, 0xE0000u, AREA_SIZE - 32})
    board.chip().flip_flash_bit(APP_BASE + offset);

  EXPECT_EQ(client.checksum(), crc);
  const std::optional<std::vector<uint8_t>> got = client.read_area(AREA_SIZE);
  ASSERT_TRUE(got) << "a read-back command was not answered with its data and the ok pair";
  EXPECT_TRUE(std::ranges::equal(*got, image));
  EXPECT_NE(board.chip().peek(FLASH_SR1) & FLASH_SR_SNECCERR, 0u);
  EXPECT_NE(board.chip().peek(FLASH_SR2) & FLASH_SR_SNECCERR, 0u);
  EXPECT_EQ((board.chip().peek(FLASH_SR1) | board.chip().peek(FLASH_SR2)) & FLASH_SR_DBECCERR, 0u);
  for (const std::string& e : client.errors()) ADD_FAILURE() << e;
}

INSTANTIATE_TEST_SUITE_P(InFlight, ReadBack, ::testing::Values(1u, 2u),
                         [](const auto& info) { return std::to_string(info.param); });

}  // namespace
}  // namespace e2e
