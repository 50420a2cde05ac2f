// Updates end to end, as a host tool runs them: sync, identify, erase, program in 252-byte
// commands, checksum, reboot; then the flash content and the checksum against an independent
// CRC.
#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

#include "protocol_test.h"

namespace h7test {
namespace {

// The CRC oracle agrees with the published check values of both the common CRC-32 (start and
// final XOR 0xFFFFFFFF) and the raw register update from 0.
TEST(ReferenceCrc, MatchesPublishedCheckValues) {
  constexpr std::string_view digits = "123456789";
  const Bytes d(digits.begin(), digits.end());
  EXPECT_EQ(~oracle::crc_bitwise(0xFFFFFFFF, d), 0xCBF43926u);
  EXPECT_EQ(oracle::crc_bitwise(0, d), 0x2DFD2D88u);
}

// Queues sync, identification, erase and the image's program commands on the host.
void add_update(Conversation& host, const Bytes& image) {
  host.add(sync_cmd(), 2);
  host.add(info_cmd(1), 6);
  host.add(info_cmd(2), 6);
  host.add(info_cmd(4), 6);
  host.add(erase_cmd(), 2);
  for (size_t off = 0; off < image.size(); off += 252) {
    size_t n = std::min<size_t>(252, image.size() - off);
    host.add(program_cmd(std::span(image).subspan(off, n)), 2);
  }
}

std::vector<Bytes> update_replies(const Bytes& image) {
  std::vector<Bytes> r = {OK, cat({le32(5), OK}), cat({le32(1070), OK}), cat({le32(0x1A0000), OK}),
                          OK};
  r.insert(r.end(), (image.size() + 251) / 252, OK);
  return r;
}

TEST(Update, TypicalImage) {
  TestBoard board;
  const Bytes image = random_bytes(5000, 42);
  Conversation host(board);
  add_update(host, image);
  host.add(checksum_cmd(), 6);
  host.add(reboot_cmd(), 2);
  host.on_reply = [&](size_t i, uint64_t) {
    if (i == 0) board.chip.set_trace(true);
  };
  host.start(ms(1));
  ASSERT_EQ(board.run_bootloader(10000, sec(20)), kit::host::Ended::returned);

  auto expected = update_replies(image);
  expected.push_back(cat({le32(area_crc(image)), OK}));
  expected.push_back(OK);
  EXPECT_EQ(host.replies(), expected);
  // The call ends 100 ms after the reboot's ok pair.
  EXPECT_GE(board.host.now_ns(), host.reply_times().back() + ms(100));
  EXPECT_LE(board.host.now_ns(), host.reply_times().back() + ms(101));

  auto flash = board.chip.flash().subspan(AREA_BASE - FLASH_BASE, AREA_SIZE);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  EXPECT_TRUE(
      std::all_of(flash.begin() + image.size(), flash.end(), [](uint8_t b) { return b == 0xFF; }));

  // The last store into the flash array is into the image's first flash word.
  const sim::Access* last = nullptr;
  for (const auto& a : board.chip.accesses())
    if (a.kind == sim::Access::Kind::write && a.addr >= FLASH_BASE &&
        a.addr < FLASH_BASE + 0x200000)
      last = &a;
  ASSERT_NE(last, nullptr);
  EXPECT_GE(last->addr, AREA_BASE);
  EXPECT_LT(last->addr, AREA_BASE + 32);
}

// The whole firmware area, then a program command past its end: refused, and, as every refused
// program command, it drops the held-back first 32 bytes, so the checksum that follows is the
// reference CRC of the image without them and the reboot, refused with the failed pair, leaves
// the image unstartable and the call going on.
TEST(Update, WholeArea) {
  TestBoard board(sim::FlashTimings{us(1), ms(1)});
  const Bytes image = random_bytes(AREA_SIZE, 1234);
  Conversation host(board, us(10));
  add_update(host, image);
  host.add(program_cmd(Bytes(4, 0x00)), 2);
  host.add(checksum_cmd(), 6);
  host.add(reboot_cmd(), 2);
  host.start(ms(1));
  ASSERT_EQ(board.run_bootloader(0, sec(600)), kit::host::Ended::stopped);

  Bytes stored = image;
  std::fill_n(stored.begin(), 32, 0xFF);
  auto expected = update_replies(image);
  expected.push_back(INVALID);
  expected.push_back(cat({le32(oracle::crc_bitwise(0, stored)), OK}));
  expected.push_back(FAILED);
  EXPECT_EQ(host.replies(), expected);
  auto flash = board.chip.flash().subspan(AREA_BASE - FLASH_BASE, AREA_SIZE);
  EXPECT_TRUE(std::equal(stored.begin(), stored.end(), flash.begin()));
}

}  // namespace
}  // namespace h7test
