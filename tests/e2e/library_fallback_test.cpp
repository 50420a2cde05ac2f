// The emulator with the CPU library interpositions off (Options::cpu_library_interpositions):
// every CPU access takes the library's own path and flash loads are seen through a memory hook.
// A few updates, a read-back and power cuts, as the emulator's default path runs them.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "tests/e2e/session.h"

namespace e2e {
namespace {

emu::Options fallback_options() {
  emu::Options o = board_options();
  o.cpu_library_interpositions = false;
  return o;
}

class LibraryFallback : public ::testing::Test {
 protected:
  LibraryFallback()
      : board(fallback_options()), client(board), app(read_file(target_file("example-app.bin"))) {}
  void TearDown() override {
    for (const std::string& e : client.errors()) ADD_FAILURE() << e;
  }

  emu::Board board;
  Session client;
  std::vector<uint8_t> app;
};

TEST_F(LibraryFallback, UpdateInstallsAndStartsTheApplication) {
  client.run_for(20ms);
  ASSERT_NO_THROW(client.update(app));
  ASSERT_EQ(client.run_for(1s).stop, emu::Stop::handoff);
  EXPECT_TRUE(std::ranges::equal(area(board.chip()), padded(app)));
  EXPECT_TRUE(client.wait_for_text(APP_BANNER, 50ms)) << client.text();
}

TEST_F(LibraryFallback, ReadBackGivesTheFlashAsItHoldsIt) {
  std::vector<uint8_t> image(0x10000);
  std::mt19937 rng(3);
  for (uint8_t& b : image) b = static_cast<uint8_t>(rng());
  install_image(board.chip(), image);
  client.run_for(20ms);
  ASSERT_NO_THROW(client.identify());
  const std::optional<std::vector<uint8_t>> got = client.read_area(image.size(), 2);
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::ranges::equal(*got, image));
}

// The last flash operation of an update writes the held-back first flash word. Torn with all its
// stores in the array, the word reads as the whole image's data, and only its broken ECC, seen
// by the flash loads of the image check, keeps the image from starting.
TEST_F(LibraryFallback, TornFirstWordNeverStartsAndANewUpdateSucceeds) {
  uint32_t operations = 0;
  {
    emu::Board clean(fallback_options());
    Session c(clean);
    c.run_for(20ms);
    const uint32_t base = clean.chip().flash_operations();
    ASSERT_NO_THROW(c.update(app));
    operations = clean.chip().flash_operations() - base;
  }
  client.run_for(20ms);
  board.chip().cut_power_before(board.chip().flash_operations() + operations - 1, 8);
  EXPECT_THROW(client.update(app), ProtocolError);
  ASSERT_EQ(client.stop(), emu::Stop::power_lost);
  ASSERT_TRUE(board.chip().flash_word_broken(APP_BASE));

  board.power_on();
  ASSERT_EQ(client.run_for(11s).stop, emu::Stop::time) << "started the torn image";
  ASSERT_EQ(client.sync(), Status::ok);
  ASSERT_NO_THROW(client.update(app));
  ASSERT_EQ(client.run_for(1s).stop, emu::Stop::handoff);
  EXPECT_TRUE(std::ranges::equal(area(board.chip()), padded(app)));
}

// A sector erase cut halfway leaves the old image partly erased: it never starts.
TEST_F(LibraryFallback, TornEraseNeverStartsAndANewUpdateSucceeds) {
  std::vector<uint8_t> old = app;
  std::mt19937 rng(1);
  while (old.size() < 0x30000) old.push_back(static_cast<uint8_t>(rng()));
  install_image(board.chip(), old);
  client.run_for(20ms);
  board.chip().cut_power_before(board.chip().flash_operations(), 4);
  EXPECT_THROW(client.update(app), ProtocolError);
  ASSERT_EQ(client.stop(), emu::Stop::power_lost);

  board.power_on();
  ASSERT_EQ(client.run_for(11s).stop, emu::Stop::time) << "started a partial image";
  ASSERT_EQ(client.sync(), Status::ok);
  ASSERT_NO_THROW(client.update(app));
  ASSERT_EQ(client.run_for(1s).stop, emu::Stop::handoff);
  EXPECT_TRUE(std::ranges::equal(area(board.chip()), padded(app)));
}

}  // namespace
}  // namespace e2e
