// Every input must run as in a fresh process: the firmware's statics, the host kit and the chip
// are all rebuilt. Input B run after input A must give exactly what B gives as the first input of
// the process: the same bytes at the same virtual times, the same end and the same flash.
#include <gtest/gtest.h>

#include <vector>

#include "harness.h"

namespace h7fuzz {
namespace {

// A leaves behind all it can: a watchdog reset cause and the stay flag (latched, then cleared),
// the tick armed, the port locked, the flash kept unlocked after an erase, a flash word half
// gathered, held-back words, and a baud-rate change.
const std::vector<uint8_t> input_a = {
    0x15,        // no image, stay flag, watchdog reset
    0x0E,        // sync and the device information that establish the host
    0x02,        // erase
    0x05, 0x03,  // program 3 words of the new image: a flash word half gathered
    0x05, 0x0B,  // 11 more words
    0x0A, 0x00,  // 115200 baud
};

// B is an ordinary cold start over a valid image: the host reads the identification, then keeps
// quiet, and after the resident timeout the old image starts. Any of A's state would change
// that: a latched watchdog reset starts at once, a kept tick skips the timer set-up, a kept port
// lock or gathered word changes what the commands do.
const std::vector<uint8_t> input_b = {
    0x01,        // valid image, no flag, ordinary reset
    0x00,        // sync
    0x09, 0x03,  // chip identity code
    0x0D, 0x03,  // 11 s of quiet
};

TEST(Reset, AnInputAfterAnotherRunsAsInAFreshProcess) {
  const Outcome alone = run_input(input_b, true);
  ASSERT_TRUE(alone.findings.empty()) << alone.findings.front();
  ASSERT_EQ(alone.ended, kit::host::Ended::handoff) << "B starts the old image after the timeout";

  const Outcome a = run_input(input_a, true);
  ASSERT_TRUE(a.findings.empty()) << a.findings.front();

  const Outcome after = run_input(input_b, true);
  EXPECT_EQ(after.ended, alone.ended);
  EXPECT_EQ(after.end_ns, alone.end_ns);
  EXPECT_TRUE(after.sent == alone.sent) << "B's replies differ after A";
  EXPECT_TRUE(after.flash == alone.flash) << "B's flash differs after A";
  EXPECT_EQ(after.findings, alone.findings);
}

}  // namespace
}  // namespace h7fuzz
