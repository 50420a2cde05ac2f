// Power cuts during an update of the example application over an older, larger image: before
// each flash operation of the update and in the middle of it (a torn flash word or a partly
// erased sector). After power comes back the bootloader never starts a partial image, and a new
// update succeeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <string>

#include "tests/e2e/client.h"

namespace e2e {
namespace {

constexpr size_t FLASH_WORD = 32;
constexpr size_t OLD_IMAGE_SIZE = 0x48000;  // reaches into the third sector of the area
constexpr uint32_t OLD_IMAGE_SECTORS = 3;

std::vector<uint8_t> new_image() {
  return read_file(target_file("example-app.bin"));
}

// The example application followed by seeded bytes: startable, and unlike the new image.
std::vector<uint8_t> old_image() {
  std::vector<uint8_t> img = new_image();
  std::mt19937 rng(1);
  while (img.size() < OLD_IMAGE_SIZE) img.push_back(static_cast<uint8_t>(rng()));
  return img;
}

// The flash operations of a clean update: the erase of each sector the old image occupies, then
// one per flash word of the new image (the first flash word, held back, written last).
uint32_t planned_operations() {
  return OLD_IMAGE_SECTORS +
         static_cast<uint32_t>((new_image().size() + FLASH_WORD - 1) / FLASH_WORD);
}

struct Cut {
  uint32_t op;
  std::optional<uint32_t> stores;  // torn: stores (eighths of a sector) that reach the array
};

void PrintTo(const Cut& c, std::ostream* os) {
  *os << "op " << c.op << (c.stores ? " torn after " + std::to_string(*c.stores) : " before");
}

// Every operation, cut before it and torn in it, the torn part drawn from a seeded spread.
std::vector<Cut> cut_points() {
  std::vector<Cut> out;
  std::mt19937 rng(7);
  std::uniform_int_distribution<uint32_t> stores(1, 7);
  for (uint32_t op = 0; op < planned_operations(); ++op) {
    out.push_back({op, std::nullopt});
    out.push_back({op, stores(rng)});
  }
  return out;
}

class PowerCut : public ::testing::TestWithParam<Cut> {
 protected:
  PowerCut() : board(board_options()), client(board), fresh(new_image()), old(old_image()) {
    install_image(board.chip(), old);
  }
  void TearDown() override {
    for (const std::string& e : client.errors()) ADD_FAILURE() << e;
  }

  emu::Board board;
  Client client;
  std::vector<uint8_t> fresh, old;
};

TEST(PowerCutPlan, CleanUpdateTakesThePlannedOperations) {
  emu::Board board(board_options());
  Client client(board);
  install_image(board.chip(), old_image());
  client.run_for(20ms);
  const uint32_t base = board.chip().flash_operations();
  ASSERT_NO_THROW(client.update(new_image()));
  EXPECT_EQ(board.chip().flash_operations() - base, planned_operations());
  ASSERT_EQ(client.run_for(1s).stop, emu::Stop::handoff);
}

TEST_P(PowerCut, NeverStartsAPartialImageAndANewUpdateSucceeds) {
  const Cut cut = GetParam();
  client.run_for(20ms);
  board.chip().cut_power_before(board.chip().flash_operations() + cut.op, cut.stores);
  EXPECT_THROW(client.update(fresh), ProtocolError);
  ASSERT_EQ(client.stop(), emu::Stop::power_lost);

  board.power_on();
  if (client.run_for(11s).stop == emu::Stop::handoff) {
    // Every cut falls before the held-back first flash word is complete, so the new image can
    // never start; only an old image the erase had not yet reached may.
    EXPECT_TRUE(std::ranges::equal(area(board.chip()), padded(old))) << "started a partial image";
    ASSERT_TRUE(client.wait_for_text(APP_BANNER, 50ms)) << client.text();
    client.send(std::array<uint8_t, 1>{'b'});  // back into the bootloader
    ASSERT_TRUE(client.wait_for_reset(100ms));
  }
  client.run_for(20ms);

  ASSERT_NO_THROW(client.update(fresh));
  ASSERT_EQ(client.run_for(1s).stop, emu::Stop::handoff);
  EXPECT_TRUE(std::ranges::equal(area(board.chip()), padded(fresh)));
}

INSTANTIATE_TEST_SUITE_P(Sweep, PowerCut, ::testing::ValuesIn(cut_points()), [](const auto& info) {
  const Cut& c = info.param;
  return "Op" + std::to_string(c.op) + (c.stores ? "Torn" + std::to_string(*c.stores) : "Before");
});

}  // namespace
}  // namespace e2e
