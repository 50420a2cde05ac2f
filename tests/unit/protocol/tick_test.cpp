// The status LED and the 1 ms tick: the blink rhythm, mode changes, the countdowns and the
// single arming of the tick across calls of bootloader().
#include <gtest/gtest.h>

#include <string>

#include "bootloader/bl_protocol.h"
#include "bootloader/support.h"
#include "hw/regs.h"
#include "kit/kernel.h"
#include "protocol_test.h"

namespace h7test {
namespace {

// Tests wait and sample inside run_armed(), on the virtual clock, and check the captured values
// after the run. A steady blink passes through sample(), changes() and gaps() and comes out as a
// list of 50s.
class Tick : public ::testing::Test {
 protected:
  // Runs fn with the tick armed: one short call of bootloader() has armed it and returned.
  void run_armed(const std::function<void()>& fn, int entries = 1) {
    board.run(
        [&] {
          init_uarts();
          flash_init();
          // With no input and a timeout of 1 ms each call returns by itself; a timeout of 0 would
          // never return.
          for (int i = 0; i < entries; i++) bootloader(1);
          fn();
        },
        sec(60));
  }

  // The LED state once per millisecond for n ms.
  std::vector<bool> sample(int n) {
    std::vector<bool> out;
    for (int i = 0; i < n; i++) {
      // The sleep is in microseconds and comes first, so sample 0 is taken 1 ms after the call.
      chThdSleep(1000);
      out.push_back(board.chip.led_lit());
    }
    return out;
  }

  // Sample indices at which the LED changed.
  static std::vector<int> changes(const std::vector<bool>& s) {
    std::vector<int> out;
    for (size_t i = 1; i < s.size(); i++)
      if (s[i] != s[i - 1]) out.push_back(static_cast<int>(i));
    return out;
  }

  // Differences between neighbouring changes: {12, 62, 112} gives {50, 50}. The cut-off phase
  // before the first change is left out.
  static std::vector<int> gaps(const std::vector<int>& c) {
    std::vector<int> out;
    for (size_t i = 1; i < c.size(); i++) out.push_back(c[i] - c[i - 1]);
    return out;
  }

  TestBoard board;
};

TEST_F(Tick, BlinksEveryFiftyMilliseconds) {
  std::vector<int> c;
  run_armed([&] { c = changes(sample(500)); });
  // Sampling may begin anywhere in a phase, so 500 samples hold 9 or 10 changes. The check must
  // stop the test, since size() - 1 would wrap on an empty list.
  ASSERT_GE(c.size(), 9u);
  EXPECT_EQ(gaps(c), std::vector<int>(c.size() - 1, 50));
}

// If each of the three entries added its own callback, the countdown would lose 120 in 40 ms and
// reach 0, and the blink would speed up too. One callback leaves 100 - 40 = 60.
TEST_F(Tick, ReentryKeepsOneCallbackPerMillisecond) {
  std::vector<int> c;
  uint32_t left = 0;
  run_armed(
      [&] {
        timer[0] = 100;
        chThdSleep(40000);
        left = timer[0];
        c = changes(sample(300));
      },
      3);
  EXPECT_EQ(left, 60u);
  ASSERT_GE(c.size(), 5u);
  EXPECT_EQ(gaps(c), std::vector<int>(c.size() - 1, 50));
}

TEST_F(Tick, BlinkRestartTogglesOnNextTick) {
  std::vector<bool> s;
  run_armed([&] {
    // 20 ms into a 50 ms phase, well before its end.
    bool lit = board.chip.led_lit();
    while (board.chip.led_lit() == lit) chThdSleep(1000);
    // Without the restart, the next change would be about 30 ms away.
    chThdSleep(20000);
    // This sample from before the restart is index 0, so a toggle on the next tick appears as a
    // change at index 1.
    s.push_back(board.chip.led_lit());
    led_set(LED_BLINK);
    auto after = sample(160);
    s.insert(s.end(), after.begin(), after.end());
  });
  auto c = changes(s);
  ASSERT_GE(c.size(), 3u);
  EXPECT_EQ(c.front(), 1);
  EXPECT_EQ(gaps(c), std::vector<int>(c.size() - 1, 50));
}

TEST_F(Tick, SteadyModesStopTheBlinkAndCountdownStaysAtZero) {
  std::vector<bool> on, off;
  bool lit_at_once = false;
  uint32_t blink_left = 1;
  run_armed([&] {
    led_set(LED_ON);
    lit_at_once = board.chip.led_lit();
    on = sample(200);
    // Read after 200 ms, four times the blink phase, so the countdown has long run out.
    blink_left = timer[1];
    led_set(LED_OFF);
    off = sample(200);
  });
  EXPECT_TRUE(lit_at_once);
  EXPECT_EQ(on, std::vector<bool>(200, true));
  EXPECT_EQ(off, std::vector<bool>(200, false));
  EXPECT_EQ(blink_left, 0u);
}

TEST_F(Tick, CountersDoNotWrap) {
  // Starting at 1 makes the checks for 0 fail if the values are never read.
  uint32_t t0 = 1, t1 = 1, t2 = 1;
  run_armed([&] {
    timer[0] = 0;
    chThdSleep(5000);
    t0 = timer[0];
    timer[0] = 3;
    chThdSleep(10000);
    t1 = timer[0];
    led_set(LED_ON);
    chThdSleep(60000);
    t2 = timer[1];
  });
  EXPECT_EQ(t0, 0u);
  EXPECT_EQ(t1, 0u);
  EXPECT_EQ(t2, 0u);
}

// Only index 2 has a pin; every other index leaves GPIOD alone.
struct LedCall {
  const char* name;
  uint32_t index;
  void (*op)(uint32_t);
};

class LedIndex : public ::testing::TestWithParam<LedCall> {};

TEST_P(LedIndex, OtherIndicesChangeNoPin) {
  TestBoard board;
  uint32_t odr_lit = 0, odr_after = 0;
  board.run(
      [&] {
        // The LED is lit first so that a stray off or toggle would be visible; comparing the whole
        // register also catches other pins.
        led_on(STATUS_LED);
        odr_lit = board.chip.peek(GPIOD_ODR);
        GetParam().op(GetParam().index);
        odr_after = board.chip.peek(GPIOD_ODR);
      },
      sec(1));
  EXPECT_EQ(odr_after, odr_lit);
  EXPECT_TRUE(board.chip.led_lit());
}

INSTANTIATE_TEST_SUITE_P(
    Indices, LedIndex,
    ::testing::Values(LedCall{"off_0", 0, led_off}, LedCall{"off_1", 1, led_off},
                      LedCall{"off_3", 3, led_off}, LedCall{"toggle_0", 0, led_toggle},
                      LedCall{"toggle_1", 1, led_toggle}, LedCall{"toggle_3", 3, led_toggle},
                      LedCall{"on_1", 1, led_on}),
    [](const auto& info) { return std::string(info.param.name); });

// Two toggles cover both directions and leave the LED lit, so the final off has something to
// change.
TEST(Led, StatusLedOperations) {
  TestBoard board;
  std::vector<bool> seen;
  board.run(
      [&] {
        led_on(STATUS_LED);
        seen.push_back(board.chip.led_lit());
        led_toggle(STATUS_LED);
        seen.push_back(board.chip.led_lit());
        led_toggle(STATUS_LED);
        seen.push_back(board.chip.led_lit());
        led_off(STATUS_LED);
        seen.push_back(board.chip.led_lit());
      },
      sec(1));
  EXPECT_EQ(seen, (std::vector<bool>{true, false, true, false}));
}

}  // namespace
}  // namespace h7test
