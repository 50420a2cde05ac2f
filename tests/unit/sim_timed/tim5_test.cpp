// TIM5 in virtual time: the prescaler and its update, compare channel 1, the flags and the
// interrupt line, the wrap after ARR.
#include <optional>

#include "timed_fixture.h"

namespace timedtest {
namespace {

constexpr uint32_t SR_UIF = 1u << 0;
constexpr uint32_t EGR_CC1G = 1u << 1;

class Tim5Test : public TimedTest {
 protected:
  // The system-time set-up: 1 MHz after the update event, free running.
  void start(uint32_t psc = 199, uint32_t arr = 0xFFFFFFFF) {
    enable_clock(RCC_APB1LENR_TIM5EN);
    chip.write32(TIM5_PSC, psc);
    chip.write32(TIM5_ARR, arr);
    chip.write32(TIM5_EGR, TIM_EGR_UG);
    chip.write32(TIM5_CR1, TIM_CR1_CEN);
  }
  uint32_t cnt() { return chip.read32(TIM5_CNT); }
  bool cc1if() { return (chip.read32(TIM5_SR) & TIM_SR_CC1IF) != 0; }
};

TEST_F(Tim5Test, CountsAtOneMegahertzFromTheUpdateEvent) {
  at(12'345);  // not on a microsecond: the prescaler starts at the update event
  start();
  EXPECT_EQ(cnt(), 0u);
  wait(999);
  EXPECT_EQ(cnt(), 0u);
  wait(1);
  EXPECT_EQ(cnt(), 1u);
  wait(2'000'000'000);
  EXPECT_EQ(cnt(), 2'000'001u);
  chip.write32(TIM5_CNT, 0xFFFFFFFF);
  wait(1'000);
  EXPECT_EQ(cnt(), 0u);  // wrapped after ARR
}

TEST_F(Tim5Test, PrescalerTakesEffectAtTheNextUpdateEvent) {
  start(0, 9);  // 200 MHz, wraps every 10 counts
  chip.write32(TIM5_SR, 0);
  chip.write32(TIM5_PSC, 1);
  EXPECT_EQ(chip.read32(TIM5_PSC), 1u);
  wait(45);  // still 5 ns a count
  EXPECT_EQ(cnt(), 9u);
  wait(5);  // the wrap loads the new divider
  EXPECT_EQ(cnt(), 0u);
  EXPECT_EQ(chip.read32(TIM5_SR) & SR_UIF, SR_UIF);
  wait(20);
  EXPECT_EQ(cnt(), 2u);
}

struct Match {
  const char* name;
  uint32_t arr;
  uint32_t cnt;  // written after start
  uint32_t ccr1;
  std::optional<uint64_t> at_ns;  // when CC1IF is set; nullopt: never
};

class CompareTest : public Tim5Test, public ::testing::WithParamInterface<Match> {};

TEST_P(CompareTest, SetsCc1ifWhenTheCounterStepsOntoCcr1) {
  const auto& c = GetParam();
  start(199, c.arr);  // UG leaves UIF set: the compare is the only change ahead
  chip.write32(TIM5_CNT, c.cnt);
  chip.write32(TIM5_CCR1, c.ccr1);
  EXPECT_EQ(chip.next_change_ns(), c.at_ns);
  const uint64_t until = c.at_ns.value_or(3 * (uint64_t{c.arr} + 1) * 1000);
  at(until - 1);
  EXPECT_FALSE(cc1if());
  at(until);
  EXPECT_EQ(cc1if(), c.at_ns.has_value());
  EXPECT_EQ(chip.next_change_ns(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Cases, CompareTest,
                         ::testing::Values(Match{"Ahead", 0xFFFFFFFF, 0, 250, 250'000},
                                           Match{"PastWaitsForTheWrap", 999, 600, 100, 500'000},
                                           Match{"ZeroAtTheWrap", 999, 0, 0, 1'000'000},
                                           Match{"EqualToCntWaitsAPass", 999, 300, 300, 1'000'000},
                                           Match{"AboveArrNever", 999, 0, 1000, std::nullopt}),
                         [](const auto& info) { return info.param.name; });

TEST_F(Tim5Test, FlagsOfSkippedPassesAreSetAndTheCounterLandsRight) {
  start(0, 999);  // 5 µs a pass
  chip.write32(TIM5_CCR1, 500);
  chip.write32(TIM5_SR, 0);
  at(1'000'000'000 + 2'495);  // 200,000 passes and 499 counts
  EXPECT_EQ(cnt(), 499u);
  EXPECT_EQ(chip.read32(TIM5_SR), SR_UIF | TIM_SR_CC1IF);
}

TEST_F(Tim5Test, SrClearsOnZeroAndCc1gSetsCc1if) {
  start();
  chip.write32(TIM5_EGR, EGR_CC1G);
  EXPECT_EQ(chip.read32(TIM5_SR), SR_UIF | TIM_SR_CC1IF);
  chip.write32(TIM5_SR, 0xFFFFFFFF);
  EXPECT_EQ(chip.read32(TIM5_SR), SR_UIF | TIM_SR_CC1IF);
  chip.write32(TIM5_SR, ~TIM_SR_CC1IF);
  EXPECT_EQ(chip.read32(TIM5_SR), SR_UIF);
}

TEST_F(Tim5Test, InterruptLineFollowsCc1ifAndCc1ie) {
  start();
  chip.write32(TIM5_CCR1, 10);
  at(10'000);
  ASSERT_TRUE(cc1if());
  EXPECT_TRUE(chip.raised_irqs().empty());
  chip.write32(TIM5_DIER, TIM_DIER_CC1IE);
  EXPECT_EQ(chip.raised_irqs(), std::vector<unsigned>{50});
  chip.write32(TIM5_SR, ~TIM_SR_CC1IF);
  EXPECT_TRUE(chip.raised_irqs().empty());
  chip.write32(TIM5_EGR, EGR_CC1G);
  EXPECT_EQ(chip.raised_irqs(), std::vector<unsigned>{50});
  chip.write32(TIM5_DIER, 0);
  EXPECT_TRUE(chip.raised_irqs().empty());
}

struct Stopped {
  const char* name;
  bool clock;
  bool cen;
};

class StoppedTest : public Tim5Test, public ::testing::WithParamInterface<Stopped> {};

TEST_P(StoppedTest, CounterStandsWithoutClockOrCen) {
  const auto& c = GetParam();
  if (c.clock) enable_clock(RCC_APB1LENR_TIM5EN);
  chip.write32(TIM5_PSC, 199);
  chip.write32(TIM5_CCR1, 5);
  chip.write32(TIM5_EGR, TIM_EGR_UG);
  if (c.cen) chip.write32(TIM5_CR1, TIM_CR1_CEN);
  EXPECT_EQ(chip.next_change_ns(), std::nullopt);
  at(1'000'000);
  EXPECT_EQ(cnt(), 0u);
  EXPECT_FALSE(cc1if());
}

INSTANTIATE_TEST_SUITE_P(Cases, StoppedTest,
                         ::testing::Values(Stopped{"NoClock", false, true},
                                           Stopped{"NoCen", true, false},
                                           Stopped{"Neither", false, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(Tim5Test, StoppingKeepsTheCountAndTheClockGateStopsIt) {
  start();
  at(3'000);
  chip.write32(TIM5_CR1, 0);
  at(10'000);
  EXPECT_EQ(cnt(), 3u);
  chip.write32(TIM5_CR1, TIM_CR1_CEN);
  at(12'000);
  EXPECT_EQ(cnt(), 5u);
  chip.write32(RCC_C1_APB1LENR, 0);
  at(20'000);
  EXPECT_EQ(cnt(), 5u);
}

TEST_F(Tim5Test, UnmodelledFeaturesAreReported) {
  start();
  chip.write32(TIM5_CR1, TIM_CR1_CEN | (1u << 3));  // one-pulse mode
  chip.write32(TIM5_DIER, 1u << 2);                 // CC2IE
  const auto errors = take_errors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "TIM5: unimplemented: TIM5_CR1 bits 0x00000008");
  EXPECT_EQ(errors[1], "TIM5: unimplemented: TIM5_DIER bits 0x00000004");
}

}  // namespace
}  // namespace timedtest
