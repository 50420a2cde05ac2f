// The start-up decision of main on the host build: boot-flag word x watchdog reset x image,
// observed through what the board does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "boot_test.h"
#include "bootloader/host_entry.h"
#include "common/stm32_util.h"
#include "kit/serial.h"
#include "test_board.h"

namespace {

using boottest::Access;
using h7test::ms;
using h7test::sec;
using kit::host::Ended;

// What a start leads to.
enum class Outcome {
  starts_at_once,        // the image is tried at once and starts
  tries_then_stays,      // the image is tried at once, is not startable: resident, no timeout
  starts_after_timeout,  // resident with the 10 s timeout, then the image starts
  retries_every_10s,     // resident with the 10 s timeout; no startable image, tried again
  stays,                 // resident, no timeout, the image never tried
};

struct DecisionCase {
  uint32_t flag;
  bool watchdog;
  bool startable;
  Outcome outcome;
};

constexpr uint32_t UNKNOWN_FLAG = 0xB0070003;

// A stay flag keeps the bootloader resident without a timeout, whatever the reset cause; a
// watchdog reset not yet served (the word is not the served mark) tries the image at once, and so
// does a fast flag; any other start is an ordinary one with the 10 s timeout.
constexpr DecisionCase cases[] = {
    {0, false, false, Outcome::retries_every_10s},
    {0, false, true, Outcome::starts_after_timeout},
    {0, true, false, Outcome::tries_then_stays},
    {0, true, true, Outcome::starts_at_once},
    {0xFFFFFFFF, false, false, Outcome::retries_every_10s},
    {0xFFFFFFFF, false, true, Outcome::starts_after_timeout},
    {0xFFFFFFFF, true, false, Outcome::tries_then_stays},
    {0xFFFFFFFF, true, true, Outcome::starts_at_once},
    {BOOT_FLAG_STAY, false, false, Outcome::stays},
    {BOOT_FLAG_STAY, false, true, Outcome::stays},
    {BOOT_FLAG_STAY, true, false, Outcome::stays},
    {BOOT_FLAG_STAY, true, true, Outcome::stays},
    {BOOT_FLAG_FAST, false, false, Outcome::tries_then_stays},
    {BOOT_FLAG_FAST, false, true, Outcome::starts_at_once},
    {BOOT_FLAG_FAST, true, false, Outcome::tries_then_stays},
    {BOOT_FLAG_FAST, true, true, Outcome::starts_at_once},
    {UNKNOWN_FLAG, false, false, Outcome::retries_every_10s},
    {UNKNOWN_FLAG, false, true, Outcome::starts_after_timeout},
    {UNKNOWN_FLAG, true, false, Outcome::tries_then_stays},
    {UNKNOWN_FLAG, true, true, Outcome::starts_at_once},
    {BOOT_FLAG_WATCHDOG_SERVED, false, false, Outcome::retries_every_10s},
    {BOOT_FLAG_WATCHDOG_SERVED, false, true, Outcome::starts_after_timeout},
    {BOOT_FLAG_WATCHDOG_SERVED, true, false, Outcome::retries_every_10s},
    {BOOT_FLAG_WATCHDOG_SERVED, true, true, Outcome::starts_after_timeout},
};

std::string case_name(const testing::TestParamInfo<DecisionCase>& info) {
  const auto& c = info.param;
  char buf[64];
  std::snprintf(buf, sizeof(buf), "flag_%08X_%s_%s", c.flag, c.watchdog ? "wd" : "nowd",
                c.startable ? "app" : "noapp");
  return buf;
}

class StartDecision : public testing::TestWithParam<DecisionCase> {};

// Times, in ns, at which jump_to_app looked at the image (read the word at APP_BASE).
std::vector<uint64_t> image_checks(const std::vector<Access>& trace) {
  std::vector<uint64_t> at;
  for (const auto& a : trace) {
    if (a.kind == Access::Kind::read && a.addr == APP_BASE) at.push_back(a.at_ns);
  }
  return at;
}

TEST_P(StartDecision, TriesAtOnceOrStaysAsTheFlagAndResetCauseSay) {
  const DecisionCase c = GetParam();
  const bool tried_at_once =
      c.outcome == Outcome::starts_at_once || c.outcome == Outcome::tries_then_stays;

  h7test::TestBoard board;
  boottest::as_after_bringup(board.chip);
  board.chip.set_backup_register(0, c.flag);
  board.chip.set_reset_flags(RCC_RSR_PINRSTF | (c.watchdog ? RCC_RSR_IWDG1RSTF : 0));
  if (c.startable) boottest::write_vectors(board.chip, boottest::good_vectors);
  board.chip.set_trace(true);

  const Ended ended = board.run([] { h7boot_main(); }, sec(25));
  const auto& trace = board.chip.accesses();

  EXPECT_EQ(board.chip.backup_register(0), c.watchdog ? BOOT_FLAG_WATCHDOG_SERVED : 0u)
      << "the request is honoured for one start only, and a watchdog flag is marked as served";

  const auto checks = image_checks(trace);
  const auto late_checks =
      std::count_if(checks.begin(), checks.end(), [](uint64_t t) { return t > ms(1); });
  switch (c.outcome) {
    case Outcome::starts_at_once:
      ASSERT_EQ(ended, Ended::handoff);
      EXPECT_LT(board.host.now_ns(), ms(1));
      EXPECT_EQ(SD7.state, SD_STOP) << "the application starts before the UART is opened";
      break;
    case Outcome::starts_after_timeout:
      ASSERT_EQ(ended, Ended::handoff);
      EXPECT_GE(board.host.now_ns(), sec(10));
      EXPECT_LT(board.host.now_ns(), sec(10) + ms(20));
      break;
    case Outcome::retries_every_10s:
      EXPECT_EQ(ended, Ended::stopped) << "resident: no startable image";
      EXPECT_EQ(late_checks, 2) << "the image is looked at again every 10 s";
      break;
    case Outcome::tries_then_stays:
    case Outcome::stays:
      EXPECT_EQ(ended, Ended::stopped) << "resident without a timeout";
      EXPECT_EQ(late_checks, 0) << "without a timeout the loop never ends on its own";
      break;
  }

  if (tried_at_once) {
    ASSERT_FALSE(checks.empty());
    EXPECT_LT(checks.front(), ms(1)) << "tried at once";
  }
  if (c.outcome == Outcome::tries_then_stays) {
    // The failed early try changed nothing but the boot-flag word; its read run left SCB_CCR as
    // it was (it reads the image past the data cache: invalidating the image's first line
    // changes no state).
    const size_t uart_on = boottest::find_from(trace, 0, boottest::write_to(RCC_C1_APB1LENR));
    uint32_t ccr = board.chip.peek(SCB_CCR);
    for (size_t i = 0; i < uart_on && i < trace.size(); i++) {
      const auto& a = trace[i];
      if (boottest::in_read_run(a)) {
        if (a.kind == Access::Kind::write) ccr = a.value;
        continue;
      }
      if (a.kind == Access::Kind::write) {
        EXPECT_TRUE(a.addr == RTC_BKP0R || a.addr == RCC_BDCR || a.addr == PWR_CR1 ||
                    (a.addr == SCB_DCIMVAC && a.value == APP_BASE))
            << std::hex << "write to 0x" << a.addr << " before the resident loop";
      }
      EXPECT_NE(a.kind, Access::Kind::core);
    }
    EXPECT_EQ(ccr & SCB_CCR_BFHFNMIGN, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, StartDecision, testing::ValuesIn(cases), case_name);

// A request reaches main only once: after a stay request the next start is an ordinary one.
TEST(StartDecision, FlagWordNotWrittenWhenAlreadyZero) {
  h7test::TestBoard board;
  boottest::as_after_bringup(board.chip);
  board.chip.set_reset_flags(RCC_RSR_PORRSTF);
  board.chip.set_trace(true);
  EXPECT_EQ(board.run([] { h7boot_main(); }, ms(5)), Ended::stopped);
  const auto& trace = board.chip.accesses();
  EXPECT_EQ(boottest::find_from(trace, 0, boottest::write_to(RTC_BKP0R)), trace.size());
  EXPECT_EQ(boottest::find_from(trace, 0, boottest::write_to(RCC_BDCR)), trace.size());
}

}  // namespace
