// IWDG1 in virtual time: start, refresh, the write protection of its registers, expiry.
#include "timed_fixture.h"

namespace timedtest {
namespace {

constexpr uint32_t IWDG1_KR = IWDG1_BASE + IWDG_KR;
constexpr uint32_t IWDG1_PR = IWDG1_BASE + IWDG_PR;
constexpr uint32_t IWDG1_RLR = IWDG1_BASE + IWDG_RLR;
constexpr uint32_t IWDG1_SR = IWDG1_BASE + IWDG_SR;
constexpr uint32_t KEY_START = 0xCCCC;
constexpr uint32_t KEY_RELOAD = 0xAAAA;
constexpr uint32_t KEY_UNLOCK = 0x5555;

class IwdgTest : public TimedTest {
 protected:
  void configure(uint32_t pr, uint32_t rlr) {
    chip.write32(IWDG1_KR, KEY_UNLOCK);
    chip.write32(IWDG1_PR, pr);
    chip.write32(IWDG1_RLR, rlr);
  }
};

struct Timeout {
  const char* name;
  uint32_t pr;
  uint32_t rlr;
  uint64_t ns;  // (4 << PR) * (RLR + 1) periods of 32 kHz
};

class TimeoutTest : public IwdgTest, public ::testing::WithParamInterface<Timeout> {};

TEST_P(TimeoutTest, ExpiresWhenNotRefreshedInTime) {
  const auto& c = GetParam();
  at(7'000);
  configure(c.pr, c.rlr);
  chip.write32(IWDG1_KR, KEY_START);
  EXPECT_EQ(chip.next_change_ns(), 7'000 + c.ns);
  at(7'000 + c.ns - 1);
  EXPECT_FALSE(chip.watchdog_expired());
  at(7'000 + c.ns);
  EXPECT_TRUE(chip.watchdog_expired());
  EXPECT_EQ(chip.next_change_ns(), std::nullopt);
  chip.write32(IWDG1_KR, KEY_RELOAD);  // too late
  EXPECT_TRUE(chip.watchdog_expired());
}

INSTANTIATE_TEST_SUITE_P(Cases, TimeoutTest,
                         ::testing::Values(Timeout{"Shortest", 0, 0, 125'000},
                                           Timeout{"OneSecond", 3, 999, 1'000'000'000},
                                           Timeout{"Longest", 7, 0xFFF, 32'768'000'000},
                                           Timeout{"ResetValues", 0, 0xFFF, 512'000'000}),
                         [](const auto& info) { return info.param.name; });

TEST_F(IwdgTest, ReloadPostponesExpiry) {
  configure(3, 999);  // 1 s
  chip.write32(IWDG1_KR, KEY_START);
  at(600'000'000);
  chip.write32(IWDG1_KR, KEY_RELOAD);
  EXPECT_EQ(chip.next_change_ns(), 1'600'000'000u);
  at(1'599'999'999);
  EXPECT_FALSE(chip.watchdog_expired());
  at(1'600'000'000);
  EXPECT_TRUE(chip.watchdog_expired());
}

TEST_F(IwdgTest, RegistersTakeWritesOnlyAfterTheUnlockKey) {
  chip.write32(IWDG1_PR, 3);
  chip.write32(IWDG1_RLR, 999);
  EXPECT_EQ(chip.read32(IWDG1_PR), 0u);
  EXPECT_EQ(chip.read32(IWDG1_RLR), 0xFFFu);
  configure(3, 999);
  chip.write32(IWDG1_KR, KEY_RELOAD);  // closes them again
  chip.write32(IWDG1_RLR, 5);
  EXPECT_EQ(chip.read32(IWDG1_PR), 3u);
  EXPECT_EQ(chip.read32(IWDG1_RLR), 999u);
  EXPECT_EQ(chip.read32(IWDG1_SR), 0u);
}

TEST_F(IwdgTest, NothingButAResetStopsIt) {
  chip.write32(IWDG1_KR, KEY_START);
  EXPECT_EQ(chip.next_change_ns(), 512'000'000u);
  at(100'000'000);
  for (const uint32_t key : {0u, 0x1234u, KEY_START, KEY_UNLOCK}) chip.write32(IWDG1_KR, key);
  EXPECT_EQ(chip.next_change_ns(), 512'000'000u);  // not refreshed either
  chip.system_reset(0);
  EXPECT_EQ(chip.next_change_ns(), std::nullopt);
  at(10'000'000'000);
  EXPECT_FALSE(chip.watchdog_expired());
}

TEST_F(IwdgTest, ExpiryIsClearedByTheResetItCauses) {
  chip.write32(IWDG1_KR, KEY_START);
  at(512'000'000);
  ASSERT_TRUE(chip.watchdog_expired());
  chip.system_reset(RCC_RSR_IWDG1RSTF);
  EXPECT_FALSE(chip.watchdog_expired());
  EXPECT_EQ(chip.read32(RCC_C1_RSR) & RCC_RSR_IWDG1RSTF, RCC_RSR_IWDG1RSTF);
}

}  // namespace
}  // namespace timedtest
