// Every input must run as in a fresh process: the firmware's statics, the host kit and the chip
// are all rebuilt. Input B run after input A must give exactly what B gives as the first input of
// the process: the same bytes at the same virtual times, the same end and the same flash.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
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

struct Later {
  const char* name;
  std::vector<uint8_t> input;
  kit::host::Ended ended;
};

void PrintTo(const Later& later, std::ostream* os) {
  *os << later.name;
}

// Each B runs first in its own process, then again after A, and must not notice A.
const Later later_inputs[] = {
    // A cold start over a valid image: identification, quiet, and after the resident timeout
    // the old image starts. A latched watchdog reset would start it at once; a tick left armed
    // in the last run (and so not armed for this one) would never end the wait.
    {"TimeoutStartsOldImage",
     {
         0x01,        // valid image, no flag, ordinary reset
         0x00,        // sync
         0x09, 0x03,  // chip identity code
         0x0D, 0x03,  // 11 s of quiet
     },
     kit::host::Ended::handoff},
    // An update from a fresh start: a kept flash geometry would move the area, a kept
    // keep-unlocked flag would leave the new chip's controller locked, kept gathered words or
    // held-back bytes would change the checksum.
    {"UpdateAndChecksum",
     {
         0x00,        // no image
         0x0E,        // establish
         0x02,        // erase
         0x05, 0x05,  // program 5 words
         0x07,        // checksum
         0x06, 0x20,  // read back 32 bytes
     },
     kit::host::Ended::stopped},
};

class Reset : public ::testing::TestWithParam<Later> {};

TEST_P(Reset, AnInputAfterAnotherRunsAsInAFreshProcess) {
  const Later& b = GetParam();
  const Outcome alone = run_input(b.input, true);
  ASSERT_TRUE(alone.findings.empty()) << alone.findings.front();
  ASSERT_EQ(alone.ended, b.ended);

  const Outcome a = run_input(input_a, true);
  ASSERT_TRUE(a.findings.empty()) << a.findings.front();

  const Outcome after = run_input(b.input, true);
  EXPECT_EQ(after.ended, alone.ended);
  EXPECT_EQ(after.end_ns, alone.end_ns);
  EXPECT_TRUE(after.sent == alone.sent) << "B's replies differ after A";
  EXPECT_TRUE(after.flash == alone.flash) << "B's flash differs after A";
  EXPECT_EQ(after.findings, alone.findings);
}

INSTANTIATE_TEST_SUITE_P(After, Reset, ::testing::ValuesIn(later_inputs),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace h7fuzz
