// Power cuts during an update of the example application over an older, larger image: before
// each flash operation of the update and in the middle of it (a partly erased sector, or a torn
// flash word, whose ECC is then broken, a read of it a bus error, or which reads clean but holds
// only part of its data, by the chip model's rule). After power comes back the bootloader never
// hangs and never starts a partial image: it answers a sync, and a new update succeeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <ranges>
#include <string>

#include "target_build.h"
#include "tests/e2e/session.h"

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

// The operation that writes the held-back first flash word: the last one.
bool first_word_write(const Cut& c) {
  return c.op + 1 == planned_operations();
}

// The chip model's rule: a program torn after whole 64-bit parts, not all four, reads clean.
bool torn_reads_clean(const Cut& c) {
  return c.stores && (*c.stores == 2 || *c.stores == 4 || *c.stores == 6);
}

// Every operation, cut before it and torn in it, the torn part drawn from a seeded spread. The
// first flash word programmed (then all the erased area holds) and the first-word write are
// torn after every number of stores: with none or all of them in the array their data reads
// erased or complete, and only the broken ECC tells; after 2, 4 or 6 they read clean but hold
// part of their data. None before the target build is there: the executable's cases are
// skipped then, and listed again once it is.
std::vector<Cut> cut_points() {
  std::vector<Cut> out;
  if (h7test::target_build_missing()) return out;
  std::mt19937 rng(7);
  std::uniform_int_distribution<uint32_t> stores(1, 7);
  for (uint32_t op = 0; op < planned_operations(); ++op) {
    out.push_back({op, std::nullopt});
    const uint32_t drawn = stores(rng);
    out.push_back({op, drawn});
    if (op == OLD_IMAGE_SECTORS || first_word_write({op, std::nullopt})) {
      for (uint32_t k = 0; k <= 8; ++k) {
        if (k != drawn) out.push_back({op, k});
      }
    }
  }
  return out;
}

// Whether the emulated core meets a read of a broken flash word with a bus error: only then is
// broken ECC, rather than the data, what makes a torn word unreadable to the firmware. Probed
// once with the checksum over an installed image with a broken word, which must not answer with
// a CRC.
bool emulator_raises_ecc_errors() {
  static const bool raises = [] {
    emu::Board board(board_options());
    Session client(board);
    install_image(board.chip(), old_image());
    board.chip().break_flash_word(APP_BASE + 64);
    client.run_for(20ms);
    return client.sync() == Status::ok && !client.checksum();
  }();
  return raises;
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
  Session client;
  std::vector<uint8_t> fresh, old;
};

TEST(PowerCutPlan, CleanUpdateTakesThePlannedOperations) {
  emu::Board board(board_options());
  Session client(board);
  install_image(board.chip(), old_image());
  client.run_for(20ms);
  const uint32_t base = board.chip().flash_operations();
  ASSERT_NO_THROW(client.update(new_image()));
  EXPECT_EQ(board.chip().flash_operations() - base, planned_operations());
  ASSERT_EQ(client.run_for(1s).stop, emu::Stop::handoff);
}

// The first-word write torn after each number of stores: the boards whose first flash word then
// reads clean but is not the image's are counted (the rule gives three: 2, 4 or 6 stores), and
// each stays in the bootloader, whose hand-off refuses the word's erased tail.
TEST(PowerCutPlan, EveryTornFirstWordReadingCleanStaysInTheBootloader) {
  if (h7test::target_build_missing()) GTEST_SKIP() << "no target build";
  const std::vector<uint8_t> fresh = new_image();
  int clean_but_wrong = 0;
  for (uint32_t k = 0; k <= 8; ++k) {
    SCOPED_TRACE("torn after " + std::to_string(k) + " stores");
    emu::Board board(board_options());
    Session client(board);
    install_image(board.chip(), old_image());
    client.run_for(20ms);
    board.chip().cut_power_before(board.chip().flash_operations() + planned_operations() - 1, k);
    EXPECT_THROW(client.update(fresh), ProtocolError);
    ASSERT_EQ(client.stop(), emu::Stop::power_lost);
    if (board.chip().flash_word_broken(APP_BASE) ||
        std::ranges::equal(area(board.chip()).subspan(0, FLASH_WORD),
                           std::span(fresh).first(FLASH_WORD))) {
      continue;
    }
    ++clean_but_wrong;
    board.power_on();
    const emu::RunResult started = client.run_for(11s);
    EXPECT_EQ(started.stop, emu::Stop::time) << "left the bootloader: " << started.message;
    client.run_for(20ms);
    EXPECT_EQ(client.sync(), Status::ok) << "the bootloader answers after power-on";
    for (const std::string& e : client.errors()) ADD_FAILURE() << e;
  }
  RecordProperty("torn_first_words_reading_clean", clean_but_wrong);
  EXPECT_EQ(clean_but_wrong, 3);
}

TEST_P(PowerCut, NeverStartsAPartialImageAndANewUpdateSucceeds) {
  const Cut cut = GetParam();
  if (first_word_write(cut) && cut.stores == 8) {
    // The torn first flash word holds the whole image's data: only its ECC keeps it from
    // starting, so a read of a broken word must be a bus error.
    ASSERT_TRUE(emulator_raises_ecc_errors()) << "a read of a broken flash word raised no error";
  }
  client.run_for(20ms);
  board.chip().cut_power_before(board.chip().flash_operations() + cut.op, cut.stores);
  EXPECT_THROW(client.update(fresh), ProtocolError);
  ASSERT_EQ(client.stop(), emu::Stop::power_lost);
  const auto broken = std::ranges::count_if(std::views::iota(0u, AREA_SIZE / 32), [&](uint32_t i) {
    return board.chip().flash_word_broken(APP_BASE + 32 * i);
  });
  const bool torn_word = cut.stores && cut.op >= OLD_IMAGE_SECTORS;
  EXPECT_EQ(broken, torn_word && !torn_reads_clean(cut) ? 1 : 0) << "flash words broken";
  const bool clean_but_wrong_first_word = first_word_write(cut) && torn_reads_clean(cut);
  if (clean_but_wrong_first_word) {
    ASSERT_FALSE(std::ranges::equal(area(board.chip()).subspan(0, FLASH_WORD),
                                    std::span(fresh).first(FLASH_WORD)))
        << "the torn first flash word holds the image's data";
  }

  board.power_on();
  const emu::RunResult started = client.run_for(11s);
  ASSERT_NE(started.stop, emu::Stop::fault) << "hung after power-on: " << started.message;
  if (clean_but_wrong_first_word) {
    EXPECT_NE(started.stop, emu::Stop::handoff) << "started a torn first flash word read clean";
  }
  if (started.stop == emu::Stop::handoff) {
    // Every cut falls before the held-back first flash word is programmed in full, so the new
    // image can never start; only an old image the erase had not yet reached may.
    EXPECT_TRUE(std::ranges::equal(area(board.chip()), padded(old))) << "started a partial image";
    ASSERT_TRUE(client.wait_for_text(APP_BANNER, 50ms)) << client.text();
    client.send(std::array<uint8_t, 1>{'b'});  // back into the bootloader
    ASSERT_TRUE(client.wait_for_reset(100ms));
  }
  client.run_for(20ms);
  ASSERT_EQ(client.sync(), Status::ok) << "the bootloader answers after power-on";

  ASSERT_NO_THROW(client.update(fresh));
  ASSERT_EQ(client.run_for(1s).stop, emu::Stop::handoff);
  EXPECT_TRUE(std::ranges::equal(area(board.chip()), padded(fresh)));
}

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(PowerCut);
INSTANTIATE_TEST_SUITE_P(Sweep, PowerCut, ::testing::ValuesIn(cut_points()), [](const auto& info) {
  const Cut& c = info.param;
  return "Op" + std::to_string(c.op) + (c.stores ? "Torn" + std::to_string(*c.stores) : "Before");
});

}  // namespace
}  // namespace e2e
