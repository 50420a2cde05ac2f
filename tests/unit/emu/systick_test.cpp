// SysTick's counter on its own (ARMv7-M B3.3): the period of RELOAD + 1 edges of the selected
// clock, COUNTFLAG and the exception at the 1 -> 0 transition only, CVR's clear-on-write, a
// reload taking effect at the next wrap, RELOAD 0 stopping the counter, and the next wrap the
// board skips to.
#include "emu/systick.h"

#include <gtest/gtest.h>

#include "emu/core_clock.h"

namespace {

using emu::SysTick;

// A fresh SysTick counts the reset clock, HSI.
constexpr uint64_t PS_PER_CORE_CYCLE = emu::ps_per_cycle(emu::RESET_CORE_HZ);

constexpr uint64_t cycles(uint64_t n) {
  return n * PS_PER_CORE_CYCLE;
}

constexpr uint32_t RUN_CORE = SYST_CSR_ENABLE | SYST_CSR_TICKINT | SYST_CSR_CLKSOURCE;

// A timer started at `at` with the given reload and CSR, its count cleared first as software
// does.
SysTick started(uint32_t reload, uint32_t csr, uint64_t at = 0) {
  SysTick t;
  EXPECT_FALSE(t.advance(at));
  t.write(SYST_RVR, reload);
  t.write(SYST_CVR, 0x1234);
  t.write(SYST_CSR, csr);
  return t;
}

struct PeriodCase {
  const char* name;
  uint32_t csr;
  uint64_t cycles_per_edge;
};

class Period : public ::testing::TestWithParam<PeriodCase> {};

// From a cleared count the first edge loads RELOAD, and each wrap comes RELOAD + 1 edges after
// the last: the exception is pended at the wrap and not one edge before.
TEST_P(Period, IsReloadPlusOneEdgesOfTheSelectedClock) {
  const PeriodCase& c = GetParam();
  constexpr uint32_t RELOAD = 99;
  const uint64_t edge = cycles(c.cycles_per_edge);
  const uint64_t start = 7 * edge;  // on an edge of either clock
  SysTick t = started(RELOAD, c.csr, start);
  ASSERT_EQ(t.next_wrap_ps(), start + (RELOAD + 1) * edge);
  EXPECT_FALSE(t.advance(start + edge));
  EXPECT_EQ(t.read(SYST_CVR), RELOAD) << "reloaded at the first edge";
  for (unsigned wrap = 1; wrap <= 3; ++wrap) {
    const uint64_t at = start + wrap * (RELOAD + 1) * edge;
    EXPECT_FALSE(t.advance(at - 1));
    EXPECT_EQ(t.read(SYST_CVR), 1u);
    EXPECT_EQ(t.advance(at), (c.csr & SYST_CSR_TICKINT) != 0) << "wrap " << wrap;
    EXPECT_EQ(t.read(SYST_CVR), 0u);
    EXPECT_EQ(t.next_wrap_ps(), at + (RELOAD + 1) * edge);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Emu, Period,
    ::testing::Values(PeriodCase{"core_clock", RUN_CORE, 1},
                      PeriodCase{"reference_clock", SYST_CSR_ENABLE | SYST_CSR_TICKINT, 8},
                      PeriodCase{"no_tickint", SYST_CSR_ENABLE | SYST_CSR_CLKSOURCE, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// COUNTFLAG is set by a wrap, whether TICKINT is set or not, and cleared by a read of CSR or a
// write to CVR; CSR's other bits read as written.
TEST(SysTickCountflag, SetByAWrapClearedByReadingCsrOrWritingCvr) {
  SysTick t = started(9, SYST_CSR_ENABLE | SYST_CSR_CLKSOURCE);
  EXPECT_EQ(t.read(SYST_CSR), SYST_CSR_ENABLE | SYST_CSR_CLKSOURCE) << "no wrap yet";
  EXPECT_FALSE(t.advance(cycles(10)));
  EXPECT_EQ(t.peek(SYST_CSR, cycles(10)), SYST_CSR_ENABLE | SYST_CSR_CLKSOURCE | SYST_CSR_COUNTFLAG)
      << "a debugger's look leaves it";
  EXPECT_EQ(t.read(SYST_CSR), SYST_CSR_ENABLE | SYST_CSR_CLKSOURCE | SYST_CSR_COUNTFLAG);
  EXPECT_EQ(t.read(SYST_CSR), SYST_CSR_ENABLE | SYST_CSR_CLKSOURCE) << "cleared by the read";
  EXPECT_FALSE(t.advance(cycles(20)));
  t.write(SYST_CVR, 5);
  EXPECT_EQ(t.read(SYST_CSR) & SYST_CSR_COUNTFLAG, 0u) << "cleared by the CVR write";
  EXPECT_EQ(t.read(SYST_CVR), 0u) << "any value written clears the count";
}

// A write to CVR does not wrap: the next edge reloads the counter without COUNTFLAG or the
// exception, and the next wrap comes a full period later.
TEST(SysTickCvrWrite, ReloadsAtTheNextEdgeWithoutAWrap) {
  SysTick t = started(9, RUN_CORE);
  EXPECT_FALSE(t.advance(cycles(4)));
  EXPECT_EQ(t.read(SYST_CVR), 6u);
  t.write(SYST_CVR, 0);
  EXPECT_FALSE(t.advance(cycles(5)));
  EXPECT_EQ(t.read(SYST_CVR), 9u);
  EXPECT_EQ(t.read(SYST_CSR) & SYST_CSR_COUNTFLAG, 0u);
  EXPECT_EQ(t.next_wrap_ps(), cycles(14));
}

// A new RELOAD is loaded at the next wrap, not into the running count; RELOAD 0 lets the count
// reach 0 once more and stop there.
TEST(SysTickReload, TakesEffectAtTheNextWrapAndZeroStopsTheCounter) {
  SysTick t = started(9, RUN_CORE);
  EXPECT_FALSE(t.advance(cycles(3)));  // count 7
  t.write(SYST_RVR, 19);
  EXPECT_TRUE(t.advance(cycles(10))) << "the running count goes on to 0";
  EXPECT_EQ(t.next_wrap_ps(), cycles(30));
  EXPECT_FALSE(t.advance(cycles(11)));
  EXPECT_EQ(t.read(SYST_CVR), 19u);
  t.write(SYST_RVR, 0);
  EXPECT_TRUE(t.advance(cycles(30))) << "the last wrap";
  EXPECT_EQ(t.next_wrap_ps(), std::nullopt);
  EXPECT_FALSE(t.advance(cycles(1000)));
  EXPECT_EQ(t.read(SYST_CVR), 0u);
  EXPECT_EQ(t.read(SYST_CSR) & SYST_CSR_COUNTFLAG, SYST_CSR_COUNTFLAG) << "from the last wrap";
}

// Many periods in one step are one pending exception and the count where the clock says.
TEST(SysTickAdvance, SkipsManyPeriodsAtOnce) {
  SysTick t = started(99, RUN_CORE);
  EXPECT_TRUE(t.advance(cycles(100 * 1000 + 42)));
  EXPECT_EQ(t.read(SYST_CVR), 100u - 42);
  EXPECT_EQ(t.next_wrap_ps(), cycles(100 * 1000 + 100));
}

// Cleared ENABLE holds the count; set again, the counter goes on from it on the clock then
// selected, here the reference clock (8 core cycles an edge).
TEST(SysTickEnable, DisablingHoldsTheCountAndEnablingGoesOnFromIt) {
  SysTick t = started(99, RUN_CORE);
  EXPECT_FALSE(t.advance(cycles(40)));  // count 60
  t.write(SYST_CSR, SYST_CSR_TICKINT);
  EXPECT_EQ(t.next_wrap_ps(), std::nullopt);
  EXPECT_FALSE(t.advance(cycles(5000)));
  EXPECT_EQ(t.read(SYST_CVR), 60u);
  t.write(SYST_CSR, SYST_CSR_ENABLE | SYST_CSR_TICKINT);
  EXPECT_EQ(t.next_wrap_ps(), cycles(5000 + 60 * 8));
  EXPECT_FALSE(t.advance(cycles(5000 + 59 * 8)));
  EXPECT_EQ(t.read(SYST_CVR), 1u);
  EXPECT_TRUE(t.advance(cycles(5000 + 60 * 8)));
}

// After a reset the timer is disabled on the reference clock; CALIB is the reference clock's
// 1 ms count (50 MHz) with SKEW set, and ignores writes; RVR and CVR hold 24 bits.
TEST(SysTickRegisters, ResetValuesCalibrationAndWidths) {
  SysTick t = started(0xFFFFFFFF, RUN_CORE, cycles(3));
  t.write(SYST_CALIB, 0);
  EXPECT_EQ(t.read(SYST_CALIB), SYST_CALIB_SKEW | 50'000u);
  EXPECT_EQ(t.read(SYST_RVR), 0x00FFFFFFu);
  EXPECT_FALSE(t.advance(cycles(4)));
  EXPECT_EQ(t.read(SYST_CVR), 0x00FFFFFFu);
  t.write(SYST_CSR, 0xFFFFFFFF);
  EXPECT_EQ(t.read(SYST_CSR), RUN_CORE) << "COUNTFLAG is read-only, the rest reserved";
  t.reset();
  EXPECT_EQ(t.read(SYST_CSR), 0u);
  EXPECT_EQ(t.read(SYST_RVR), 0u);
  EXPECT_EQ(t.read(SYST_CVR), 0u);
  EXPECT_EQ(t.next_wrap_ps(), std::nullopt);
}

// A change of the core clock keeps the count reached and counts on at the new rate: 100 edges at
// HSI's 64 MHz, then 50 at 400 MHz.
TEST(SysTickClock, KeepsTheCountAndCountsOnAtTheNewCoreClock) {
  SysTick t = started(999, RUN_CORE);
  EXPECT_FALSE(t.advance(cycles(100)));
  EXPECT_EQ(t.read(SYST_CVR), 900u);
  constexpr uint64_t FAST_CYCLE_PS = emu::ps_per_cycle(400'000'000);
  t.set_cycle_ps(FAST_CYCLE_PS);
  EXPECT_FALSE(t.advance(cycles(100) + 50 * FAST_CYCLE_PS));
  EXPECT_EQ(t.read(SYST_CVR), 850u);
  EXPECT_EQ(t.next_wrap_ps(), cycles(100) + 900 * FAST_CYCLE_PS);
}

}  // namespace
