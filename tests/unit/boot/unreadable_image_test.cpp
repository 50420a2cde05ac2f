// An image whose first flash word has broken ECC (its write torn by a power cut) is not started,
// and the bootloader stays resident and answers, whichever way start-up comes to check it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot_test.h"
#include "bootloader/host_entry.h"
#include "common/stm32_util.h"
#include "test_board.h"

namespace {

using h7test::ms;
using h7test::sec;
using kit::host::Ended;

struct StartCase {
  const char* name;
  uint32_t flag;        // boot-flag word at start-up
  uint64_t checked_ns;  // by when jump_to_app has looked at the image
};

class UnreadableImage : public testing::TestWithParam<StartCase> {};

TEST_P(UnreadableImage, StaysResidentAndAnswers) {
  h7test::TestBoard board;
  boottest::as_after_bringup(board.chip);
  board.chip.set_backup_register(0, GetParam().flag);
  boottest::write_vectors(board.chip, boottest::good_vectors);
  board.chip.break_flash_word(APP_BASE);
  std::vector<uint8_t> received;
  board.link.on_transmit([&](uint64_t, std::span<const uint8_t> bytes) {
    received.insert(received.end(), bytes.begin(), bytes.end());
  });
  const uint64_t sync_at = GetParam().checked_ns + ms(100);
  board.send(sync_at, {0x21, 0x20});

  EXPECT_EQ(board.run([] { h7boot_main(); }, sync_at + ms(50)), Ended::stopped);
  EXPECT_FALSE(board.host.cpu().started.has_value());
  EXPECT_EQ(received, (std::vector<uint8_t>{0x12, 0x10}));
}

INSTANTIATE_TEST_SUITE_P(Starts, UnreadableImage,
                         testing::Values(StartCase{"fast_start_request", BOOT_FLAG_FAST, ms(1)},
                                         StartCase{"after_the_resident_timeout", 0,
                                                   sec(10) + ms(20)}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
