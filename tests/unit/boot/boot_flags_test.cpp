// Boot-flag word, RTC backup registers and the latched reset cause.
#include <gtest/gtest.h>

#include "boot_test.h"
#include "common/stm32_util.h"
#include "common/watchdog.h"
#include "test_board.h"

namespace {

using boottest::Access;
using h7test::sec;
using kit::host::Ended;

// gtest builds a new fixture for each test and TestBoard accepts one board per process, so each of
// these tests needs a process of its own.
class BootFlags : public testing::Test {
 protected:
  BootFlags() { boottest::as_after_bringup(board.chip); }

  // Clearing first leaves only f's own accesses in the trace, which stays readable after recording
  // stops. The limit is a point on the virtual clock, so one second is added to the present time
  // and a test can call this more than once.
  void call(const std::function<void()>& f) {
    board.chip.clear_accesses();
    board.chip.set_trace(true);
    ASSERT_EQ(board.run(f, board.host.now_ns() + sec(1)), Ended::returned);
    board.chip.set_trace(false);
  }
  size_t writes() const {
    return std::count_if(board.chip.accesses().begin(), board.chip.accesses().end(),
                         [](const Access& a) { return a.kind == Access::Kind::write; });
  }

  h7test::TestBoard board;
};

TEST_F(BootFlags, ClearingAZeroWordTouchesNothing) {
  call([] { set_fast_reboot(0); });
  EXPECT_EQ(writes(), 0u);
  // With the word already zero, the RTC clock is not switched on either.
  EXPECT_EQ(board.chip.peek(RCC_BDCR) & RCC_BDCR_RTCEN, 0u);
}

TEST_F(BootFlags, ClearingARequestEnablesTheRtcAndWritesZero) {
  board.chip.set_backup_register(0, BOOT_FLAG_FAST);
  uint32_t before = 0;
  call([&] {
    before = check_fast_reboot();
    set_fast_reboot(0);
  });
  EXPECT_EQ(before, BOOT_FLAG_FAST);
  EXPECT_EQ(board.chip.backup_register(0), 0u);
  EXPECT_NE(board.chip.peek(RCC_BDCR) & RCC_BDCR_RTCEN, 0u);
  EXPECT_NE(board.chip.peek(PWR_CR1) & PWR_CR1_DBP, 0u);
}

TEST_F(BootFlags, BackupRegistersByIndexAndCount) {
  const uint32_t in[3] = {0x11111111, 0x22222222, 0x33333333};
  uint32_t out[3] = {};
  call([&] {
    // Index 29 with count 3 covers registers 29, 30 and 31, the last of the chip's 32.
    set_rtc_backup(29, in, 3);
    get_rtc_backup(29, out, 3);
  });
  for (unsigned i = 0; i < 3; i++) {
    EXPECT_EQ(board.chip.backup_register(29 + i), in[i]);
    EXPECT_EQ(out[i], in[i]);
  }
  EXPECT_EQ(board.chip.backup_register(28), 0u);
}

TEST_F(BootFlags, CountZeroReadsNothingButASetStillOpensTheBackupDomain) {
  // A pattern that would show a store through the pointer.
  uint32_t out = 0xA5A5A5A5;
  call([&] { get_rtc_backup(0, &out, 0); });
  EXPECT_TRUE(board.chip.accesses().empty());
  EXPECT_EQ(out, 0xA5A5A5A5u);

  board.chip.poke(PWR_CR1, board.chip.peek(PWR_CR1) & ~PWR_CR1_DBP);
  board.chip.poke(PWR_CR1, board.chip.peek(PWR_CR1) | PWR_CR1_DBP);
  // With count 0 the source must not be read, so a null pointer will do; RTCEN still ends up set.
  call([] { set_rtc_backup(0, nullptr, 0); });
  EXPECT_NE(board.chip.peek(RCC_BDCR) & RCC_BDCR_RTCEN, 0u);
  for (const auto& a : board.chip.accesses()) {
    if (a.kind == Access::Kind::write) {
      EXPECT_NE(a.addr, RTC_BKP0R);
    }
  }
}

struct ResetCase {
  const char* name;
  uint32_t rsr;
  bool watchdog;
};

class ResetCause : public testing::TestWithParam<ResetCase> {};

TEST_P(ResetCause, OnlyTheIndependentWatchdogCountsAndTheCauseIsLatched) {
  h7test::TestBoard board;
  board.chip.set_reset_flags(GetParam().rsr);
  bool first = false;
  bool second = false;
  ASSERT_EQ(board.run(
                [&] {
                  stm32_watchdog_save_reason();
                  first = stm32_was_watchdog_reset();
                },
                sec(1)),
            Ended::returned);
  // The chip's flags change afterwards; the latched copy does not.
  board.chip.set_reset_flags(GetParam().watchdog ? RCC_RSR_PINRSTF : RCC_RSR_IWDG1RSTF);
  // The flags now say the opposite of the first run: in the pin case IWDG1RSTF is set, so reading
  // the register again would give true where the latched answer is false.
  ASSERT_EQ(board.run([&] { second = stm32_was_watchdog_reset(); }, sec(2)), Ended::returned);
  EXPECT_EQ(first, GetParam().watchdog);
  EXPECT_EQ(second, GetParam().watchdog);
}

// Several flags can stand together, as they stay set until cleared: in the last case a software
// reset is flagged too, yet IWDG1RSTF still makes the answer true. The window watchdog has its own
// flag, which gives false.
INSTANTIATE_TEST_SUITE_P(
    Flags, ResetCause,
    testing::Values(ResetCase{"power_on", RCC_RSR_PORRSTF | RCC_RSR_PINRSTF | RCC_RSR_BORRSTF,
                              false},
                    ResetCase{"pin", RCC_RSR_PINRSTF, false},
                    ResetCase{"software", RCC_RSR_SFTRSTF | RCC_RSR_PINRSTF, false},
                    ResetCase{"window_watchdog", RCC_RSR_WWDG1RSTF | RCC_RSR_PINRSTF, false},
                    ResetCase{"independent_watchdog", RCC_RSR_IWDG1RSTF | RCC_RSR_PINRSTF, true},
                    ResetCase{"watchdog_kept_from_before",
                              RCC_RSR_IWDG1RSTF | RCC_RSR_SFTRSTF | RCC_RSR_PINRSTF, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
