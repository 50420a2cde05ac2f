#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bootloader/board_info.h"
#include "bootloader/support.h"
#include "flash_test_support.h"

namespace flashtest {
namespace {

constexpr uint32_t ERASED = 0xFFFFFFFF;

// The word the tests place at a byte offset: unique and never erased-looking.
uint32_t word_for(uint32_t offset) {
  return 0xA5000000u | offset;
}

class FlashArea : public FlashBoard {
 protected:
  FlashArea() {
    call([] { flash_init(); });
  }

  // Hands n words for consecutive offsets from offset to flash_write_buffer.
  bool write_buffer(uint32_t offset, uint8_t n) {
    std::vector<uint32_t> words(n);
    for (uint32_t i = 0; i < n; i++) words[i] = word_for(offset + 4 * i);
    return call([&] { return flash_write_buffer(offset, words.data(), n); });
  }
  uint32_t area_word(uint32_t offset) const { return flash_word(APP_BASE + offset); }
};

TEST_F(FlashArea, GeometryIsPagesOneToThirteen) {
  for (uint32_t sector = 0; sector <= 12; sector++)
    EXPECT_EQ(flash_func_sector_size(sector), 0x20000u);
  for (uint32_t sector : {13u, 14u, 0xFFFFFFFFu}) EXPECT_EQ(flash_func_sector_size(sector), 0u);

  // Sector 0 is the page at APP_BASE, sector 12 the page at 0x081A0000.
  set_flash_word(0x08020000, 0);
  set_flash_word(0x081A0000, 0);
  set_flash_word(0x081C0000, 0);
  EXPECT_TRUE(call([] { return flash_func_erase_sector(0, false); }));
  EXPECT_TRUE(call([] { return flash_func_erase_sector(12, false); }));
  EXPECT_EQ(flash_word(0x08020000), ERASED);
  EXPECT_EQ(flash_word(0x081A0000), ERASED);
  EXPECT_EQ(flash_word(0x081C0000), 0u);
  EXPECT_EQ(call([] { return flash_func_read_word(0x180000); }), flash_word(0x081A0000));
}

TEST_F(FlashArea, SectorsOutsideTheAreaAreNeverErased) {
  set_flash_word(0x08000000, 0);
  set_flash_word(0x081C0000, 0);
  for (uint32_t sector : {13u, 14u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(call([&] { return flash_func_erase_sector(sector, true); })) << sector;
  }
  EXPECT_EQ(board.chip.flash_operations(), 0u);
  EXPECT_EQ(flash_word(0x08000000), 0u);
  EXPECT_EQ(flash_word(0x081C0000), 0u);
}

TEST_F(FlashArea, BlankSectorIsErasedOnlyWhenForced) {
  EXPECT_TRUE(call([] { return flash_func_erase_sector(4, false); }));
  EXPECT_EQ(board.chip.flash_operations(), 0u);
  EXPECT_TRUE(values_written_to(FLASH_CR1).empty());

  EXPECT_TRUE(call([] { return flash_func_erase_sector(4, true); }));
  EXPECT_EQ(board.chip.flash_operations(), 1u);

  set_flash_word(APP_BASE + 5 * 0x20000 + 0x400, 0);
  EXPECT_TRUE(call([] { return flash_func_erase_sector(5, false); }));
  EXPECT_EQ(board.chip.flash_operations(), 2u);
  EXPECT_EQ(area_word(5 * 0x20000 + 0x400), ERASED);
}

struct Call {
  uint32_t offset;
  uint8_t n;
};

struct GatherCase {
  const char* name;
  std::vector<Call> calls;
  std::vector<uint32_t> written;       // flash words programmed by the calls, by offset
  std::optional<uint32_t> pending_at;  // the flash word a flush writes afterwards
};

class FlashGather : public FlashArea, public ::testing::WithParamInterface<GatherCase> {};

// Each flash word holds the words the calls supplied for it and 0xFFFFFFFF in the others.
TEST_P(FlashGather, WritesWholeFlashWordsPaddedWithOnes) {
  const auto& c = GetParam();
  std::map<uint32_t, bool> supplied;
  for (const auto& step : c.calls) {
    for (uint32_t i = 0; i < step.n; i++) supplied[step.offset + 4 * i] = true;
  }
  const auto check_flash_word = [&](uint32_t at) {
    for (uint32_t o = at; o < at + 32; o += 4) {
      EXPECT_EQ(area_word(o), supplied.contains(o) ? word_for(o) : ERASED) << "offset " << o;
    }
  };
  const auto blank = [&](uint32_t at) {
    for (uint32_t o = at; o < at + 32; o += 4) {
      if (area_word(o) != ERASED) return false;
    }
    return true;
  };

  for (const auto& step : c.calls) ASSERT_TRUE(write_buffer(step.offset, step.n));
  EXPECT_EQ(board.chip.flash_operations(), c.written.size());
  for (uint32_t at = 0; at < 512; at += 32) {
    if (std::ranges::find(c.written, at) != c.written.end()) {
      check_flash_word(at);
    } else {
      EXPECT_TRUE(blank(at)) << "flash word " << at << " written early";
    }
  }

  EXPECT_TRUE(call([] { return flash_write_flush(); }));
  EXPECT_EQ(board.chip.flash_operations(), c.written.size() + (c.pending_at ? 1 : 0));
  if (c.pending_at) check_flash_word(*c.pending_at);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlashGather,
    ::testing::Values(
        GatherCase{"continuing_words_fill_one_flash_word", {{0, 3}, {12, 5}}, {0}, std::nullopt},
        GatherCase{"non_continuing_words_flush_padded", {{0, 3}, {64, 2}}, {0}, 64},
        GatherCase{"empty_call_flushes_a_pending_word_it_does_not_continue",
                   {{0, 3}, {64, 0}},
                   {0},
                   std::nullopt},
        GatherCase{"continuing_across_calls_leaves_the_rest_pending", {{0, 5}, {20, 7}}, {0}, 32},
        GatherCase{"sixty_four_words_write_eight",
                   {{0, 64}},
                   {0, 32, 64, 96, 128, 160, 192, 224},
                   std::nullopt},
        GatherCase{"sixty_three_words_leave_seven_pending",
                   {{0, 63}},
                   {0, 32, 64, 96, 128, 160, 192},
                   224},
        GatherCase{"eight_words_at_zero_write_once", {{0, 8}}, {0}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FlashArea, FlushWithNothingPendingTouchesNothing) {
  board.chip.clear_accesses();
  EXPECT_TRUE(call([] { return flash_write_flush(); }));
  EXPECT_TRUE(call([] { return flash_write_buffer(0, nullptr, 0); }));
  EXPECT_TRUE(board.chip.accesses().empty());
}

TEST_F(FlashArea, DiscardDropsPendingWords) {
  ASSERT_TRUE(write_buffer(0, 3));
  call([] { flash_write_discard(); });
  EXPECT_TRUE(call([] { return flash_write_flush(); }));
  EXPECT_EQ(board.chip.flash_operations(), 0u);

  // A new run at the same offset starts afresh.
  ASSERT_TRUE(write_buffer(0, 8));
  EXPECT_EQ(area_word(0), word_for(0));
}

TEST_F(FlashArea, FailedFlashWordIsDroppedNotRetried) {
  board.chip.fail_program(APP_BASE + 32);
  EXPECT_FALSE(write_buffer(0, 16));
  EXPECT_EQ(area_word(0), word_for(0));
  const uint32_t ops = board.chip.flash_operations();
  EXPECT_TRUE(call([] { return flash_write_flush(); }));
  EXPECT_EQ(board.chip.flash_operations(), ops);
}

TEST_F(FlashArea, UnalignedRunFailsWhenItsFlashWordIsWritten) {
  EXPECT_TRUE(write_buffer(4, 3));
  EXPECT_FALSE(call([] { return flash_write_flush(); }));
  EXPECT_EQ(board.chip.flash_operations(), 0u);
}

struct OutsideWrite {
  const char* name;
  uint32_t offset;
  uint8_t n;
};

class FlashAreaOutsideWrite : public FlashArea,
                              public ::testing::WithParamInterface<OutsideWrite> {};

TEST_P(FlashAreaOutsideWrite, IsRefused) {
  const uint32_t offset = GetParam().offset;
  const uint8_t n = GetParam().n;
  const std::vector<uint32_t> words(n, 0);
  EXPECT_FALSE(call([&] { return flash_func_write_words(offset, words.data(), n); }));
  EXPECT_EQ(board.chip.flash_operations(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Offsets, FlashAreaOutsideWrite,
    ::testing::Values(OutsideWrite{"reserved_end", board_info.fw_size, 8},
                      OutsideWrite{"wrapping_into_the_bootloader", 0u - 0x20000u, 8},
                      OutsideWrite{"straddling_the_end", board_info.fw_size - 32, 16}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FlashArea, LastFlashWordOfTheAreaIsWritable) {
  const std::vector<uint32_t> words(8, 0x01020304);
  EXPECT_TRUE(
      call([&] { return flash_func_write_words(board_info.fw_size - 32, words.data(), 8); }));
  EXPECT_EQ(area_word(board_info.fw_size - 4), 0x01020304u);
}

}  // namespace
}  // namespace flashtest
