// The start-up as a sequence: the order of the steps that depend on each other, the kernel
// start, the latched reset cause and the backup-domain reset.
#include <string>

#include "bringup_test.h"
#include "common/stm32_util.h"
#include "common/watchdog.h"
#include "sim/pwr.h"
#include "sim/rcc.h"

namespace bringup {
namespace {

using kit::host::CoreOp;

constexpr uint32_t RTCSEL_LSE = 1u << 8;
constexpr uint32_t RTCSEL_LSI = 2u << 8;
constexpr uint32_t RTCSEL_HSE = 3u << 8;
constexpr uint32_t SW_PLL1 = 3;
constexpr uint32_t SWS_HSI = 0;
constexpr uint32_t SWS_PLL1 = 3u << RCC_CFGR_SWS_Pos;
constexpr uint32_t PLLS_ON = RCC_CR_PLL1ON | RCC_CR_PLL2ON | RCC_CR_PLL3ON;
constexpr uint32_t PLLS_READY = RCC_CR_PLL1RDY | RCC_CR_PLL2RDY | RCC_CR_PLL3RDY;
constexpr uint32_t GPIO_BLOCK = GPIO_PORT_COUNT * GPIO_PORT_STRIDE;
constexpr uint32_t TIM5_BLOCK = 0x400;
// Level 3 in the upper four bits of BASEPRI. It holds back interrupts of level 3 and less urgent
// ones, so the device lines, at levels 6 to 12, stay blocked until the lock is released even
// though interrupts are already open.
constexpr uint32_t KERNEL_LOCK = 0x30;

// Both steps occur, and every access of the earlier step (or, for a wait that once saw its
// flag, at least one) comes before the first access of the later step (or its last, for a step
// the clock plan takes too before the HAL takes it for good: TIM5, the timer of the plan's
// waits, then the system timer).
enum class Need { every, one };
enum class Until { first, last };

struct Rule {
  const char* name;
  Match before;
  Match after;
  Need need = Need::every;
  Until until = Until::first;
};

void PrintTo(const Rule& r, std::ostream* os) {
  *os << r.name;
}

// The list is moved into the returned function, which therefore stays valid after the call. An
// empty list matches nothing.
Match any_of(std::vector<Match> ms) {
  return [ms = std::move(ms)](const Access& a) {
    return std::any_of(ms.begin(), ms.end(), [&](const Match& m) { return m(a); });
  };
}

// Under Need::every the last of these writes has to come before the first PLL start. PLLCFGR
// counts only when written with its final value. A register that is never written goes unnoticed
// here, but the ClockPlan block of the end-state tests checks what it holds.
Match pll_configuration() {
  return any_of({write(RCC_PLLCKSELR), write(RCC_PLL1FRACR), write(RCC_PLL1DIVR),
                 write(RCC_PLL2FRACR), write(RCC_PLL2DIVR), write(RCC_PLL3FRACR),
                 write(RCC_PLL3DIVR), write(RCC_PLLCFGR, ~0u, 0x01BF0BDD)});
}

Match switch_to_pll1() {
  return write(RCC_CFGR, RCC_CFGR_SW_Msk, SW_PLL1);
}

std::vector<Rule> rules() {
  return {
      {"GpioResetReleasedBeforePinSetUp", write_set(RCC_AHB4RSTR, 0x7FF),
       write_in(GPIOA_BASE, GPIO_BLOCK)},
      {"GpioClocksBeforePinSetUp", write_set(RCC_C1_AHB4ENR, 0x7FF),
       write_in(GPIOA_BASE, GPIO_BLOCK)},
      {"PinsBeforeClockPlan", write_in(GPIOA_BASE, GPIO_BLOCK), write(AXI_TARG7_FN_MOD)},
      {"SupplyConfiguredBeforeVoltageScaling", read_set(PWR_CSR1, PWR_CSR1_ACTVOSRDY),
       write(PWR_D3CR)},
      {"VoltageScaledBeforeClockChanges", read_set(PWR_D3CR, PWR_D3CR_VOSRDY), write(RCC_CFGR)},
      {"BackupWritableBeforeBackupReset", write_set(PWR_CR1, PWR_CR1_DBP),
       write_set(RCC_BDCR, RCC_BDCR_BDRST)},
      {"BackupResetHeldThenReleased", write_set(RCC_BDCR, RCC_BDCR_BDRST), write(RCC_BDCR, ~0u, 0)},
      {"HsiRunningBeforeHsiSelected", read_set(RCC_CR, RCC_CR_HSIRDY), write(RCC_CFGR, ~0u, 0),
       Need::one},
      {"HsiSelectedBeforeOscillatorsChange", read_field(RCC_CFGR, RCC_CFGR_SWS_Msk, SWS_HSI),
       write(RCC_CR, ~0u, RCC_CR_HSION), Need::one},
      {"HseReadyBeforePlls", read_set(RCC_CR, RCC_CR_HSERDY), write(RCC_CR, PLLS_ON, PLLS_ON),
       Need::one},
      {"PllsConfiguredBeforeAnyStarts", pll_configuration(),
       [](const Access& a) { return write(RCC_CR)(a) && (a.value & PLLS_ON) != 0; }},
      {"PllsLockedBeforeSwitch", read_set(RCC_CR, PLLS_READY), switch_to_pll1()},
      {"BusDividersBeforeSwitch", write(RCC_D1CFGR, ~0u, 0x48), switch_to_pll1()},
      {"FlashLatencyBeforeSwitch", read_field(FLASH_ACR, FLASH_ACR_LATENCY_Msk, 2),
       switch_to_pll1()},
      {"FlashWaitStatesBeforeBusDividers",
       read_field(FLASH_ACR, FLASH_ACR_LATENCY_Msk | FLASH_ACR_WRHIGHFREQ_Msk, 0x22),
       write(RCC_D1CFGR), Need::one},
      {"SwitchSeenBeforeTcms", read_field(RCC_CFGR, RCC_CFGR_SWS_Msk, SWS_PLL1), write(SCB_ITCMCR)},
      {"RegionSelectedBeforeItsAttributes", write(MPU_RNR, ~0u, 5),
       any_of({write(MPU_RBAR), write(MPU_RASR)})},
      {"EarlyHookBeforeHal", write(MPU_RASR), write(RCC_AHB1RSTR)},
      {"PeripheralResetsBeforeSystemTimer", write(RCC_APB4RSTR), write(TIM5_BASE + TIM_PSC)},
      {"Tim5ClockBeforeItsRegisters", write_set(RCC_C1_APB1LENR, RCC_APB1LENR_TIM5EN),
       write_in(TIM5_BASE, TIM5_BLOCK), Need::one},
      {"WaitTimerBeforeTheFirstWait", write_set(TIM5_BASE + TIM_CR1, TIM_CR1_CEN), write(PWR_CR3),
       Need::one},
      {"PrescalerLoadedByUpdate", write(TIM5_BASE + TIM_PSC),
       write_set(TIM5_BASE + TIM_EGR, TIM_EGR_UG)},
      {"CounterStartedLast", write_in(TIM5_BASE + TIM_CR2, TIM5_BLOCK - TIM_CR2),
       write_set(TIM5_BASE + TIM_CR1, TIM_CR1_CEN), Need::every, Until::last},
      {"InterruptsMaskedThroughTheHal", write_in(TIM5_BASE, TIM5_BLOCK), core(CoreOp::enable_irq)},
      {"PrioritiesBeforeInterruptsOpen", write_in(NVIC_ISER0, 0x400), core(CoreOp::enable_irq)},
      {"GroupingBeforeInterruptsOpen", write(SCB_AIRCR), core(CoreOp::enable_irq)},
      {"OpenedUnderTheKernelLock", core(CoreOp::set_basepri, KERNEL_LOCK),
       core(CoreOp::enable_irq)},
      {"LockReleasedAfterOpening", core(CoreOp::enable_irq), core(CoreOp::set_basepri, 0)},
      {"KernelBeforeRng", core(CoreOp::set_basepri, 0), write(RNG_CR)},
      {"RngClockBeforeRng", write_set(RCC_C1_AHB2ENR, 1u << 6), write(RNG_CR)},
      {"RngInterruptEnableThenRngen", write(RNG_CR, RNG_CR_IE | RNG_CR_RNGEN, RNG_CR_IE),
       write_set(RNG_CR, RNG_CR_RNGEN)},
      {"ResetCauseLatchedLast", write(RNG_CR),
       [](const Access& a) { return a.kind == Access::Kind::read && a.addr == RCC_RSR; }},
  };
}

class Order : public BringUp, public testing::WithParamInterface<Rule> {};

TEST_P(Order, Holds) {
  // An RTC clock left selected, so the backup-domain reset is part of the run.
  board.chip.poke(RCC_BDCR, RTCSEL_LSE | RCC_BDCR_RTCEN);
  start_up();
  const Rule& r = GetParam();
  const auto before = r.need == Need::every ? last(r.before) : first(r.before);
  const auto after = r.until == Until::first ? first(r.after) : last(r.after);
  ASSERT_TRUE(before) << "no access of the earlier step";
  ASSERT_TRUE(after) << "no access of the later step";
  EXPECT_LT(*before, *after);
}

INSTANTIATE_TEST_SUITE_P(Steps, Order, testing::ValuesIn(rules()),
                         [](const auto& info) { return std::string(info.param.name); });

// Each wait of the power and clock plan goes on only once its flag is up, which the chip raises
// its start-up, lock or settling time after the step that asked for it; TIM5 times it from its
// start.
struct Wait {
  const char* name;
  Match asked;  // the first such access starts the time
  Match seen;   // the first read after it that shows the flag
  uint64_t at_least_ns;
};

void PrintTo(const Wait& w, std::ostream* os) {
  *os << w.name;
}

class Waits : public BringUp, public testing::WithParamInterface<Wait> {};

TEST_P(Waits, EndOnlyOnceTheFlagIsUp) {
  start_up();
  const Wait& w = GetParam();
  const auto asked = first(w.asked);
  ASSERT_TRUE(asked);
  const auto it =
      std::find_if(trace().begin() + static_cast<std::ptrdiff_t>(*asked), trace().end(), w.seen);
  ASSERT_NE(it, trace().end());
  EXPECT_GE(it->at_ns - trace()[*asked].at_ns, w.at_least_ns);
  // Nothing but the wait's own reads and its timer between the two: the counter restarted, its
  // update flag cleared, then read after each look at the flag.
  const auto from = trace().begin() + static_cast<std::ptrdiff_t>(*asked) + 1;
  ASSERT_GE(it - from, 2);
  EXPECT_TRUE(write(TIM5_CNT, ~0u, 0)(from[0]));
  EXPECT_TRUE(write(TIM5_SR, ~0u, 0)(from[1]));
  for (auto a = from + 2; a != it; ++a) {
    const bool own_read = a->kind == Access::Kind::read && a->addr == it->addr;
    const bool timer_read = a->kind == Access::Kind::read && a->addr == TIM5_SR;
    ASSERT_TRUE(own_read || timer_read) << "access to " << a->addr;
  }
}

// The minimum times are the chip model's own constants, so they move with the model. The PLL wait
// needs all three ready flags in a single read.
INSTANTIATE_TEST_SUITE_P(
    Plan, Waits,
    testing::Values(Wait{"Supply", write(PWR_CR3), read_set(PWR_CSR1, PWR_CSR1_ACTVOSRDY),
                         sim::kVoltageSettleNs},
                    Wait{"VoltageScale", write(PWR_D3CR), read_set(PWR_D3CR, PWR_D3CR_VOSRDY),
                         sim::kVoltageSettleNs},
                    Wait{"Hse", write_set(RCC_CR, RCC_CR_HSEON), read_set(RCC_CR, RCC_CR_HSERDY),
                         sim::kHseStartupNs},
                    Wait{"Hsi48", write_set(RCC_CR, RCC_CR_HSI48ON),
                         read_set(RCC_CR, RCC_CR_HSI48RDY), sim::kHsi48StartupNs},
                    Wait{"Plls", write(RCC_CR, PLLS_ON, PLLS_ON), read_set(RCC_CR, PLLS_READY),
                         sim::kPllLockNs},
                    Wait{"SwitchToPll1", switch_to_pll1(),
                         read_field(RCC_CFGR, RCC_CFGR_SWS_Msk, SWS_PLL1), sim::kClockSwitchNs}),
    [](const auto& info) { return std::string(info.param.name); });

// The supply bits take one write after power-on: the first write already selects the LDO.
TEST_F(BringUp, SupplyIsTheLdoFromTheFirstWrite) {
  start_up();
  constexpr uint32_t BYPASS = 1u << 0;
  constexpr uint32_t LDOEN = 1u << 1;
  const auto supply = first(write(PWR_CR3));
  ASSERT_TRUE(supply);
  // The mask covers both bits, so BYPASS must be 0 as well as LDOEN 1. Other bits written along
  // with them are not compared here.
  EXPECT_EQ(trace()[*supply].value & (LDOEN | BYPASS), LDOEN);
  EXPECT_EQ(reg(PWR_CR3) & (LDOEN | BYPASS), LDOEN);
}

TEST_F(BringUp, MainStartsWithInterruptsOpenAndNoLockLevel) {
  start_up();
  // Two separate gates can hold interrupts back: primask masks them whatever their level, basepri
  // only from a given level on. Both have to be open.
  EXPECT_FALSE(board.host.cpu().primask);
  EXPECT_EQ(board.host.cpu().basepri, 0u);
  // Masked from the first step on, opened exactly once.
  EXPECT_EQ(first(core(CoreOp::disable_irq)), std::optional<size_t>{0});
  EXPECT_EQ(first(core(CoreOp::enable_irq)), last(core(CoreOp::enable_irq)));
}

// watchdog is the answer expected from stm32_was_watchdog_reset. Among these cases only the one
// with IWDG1RSTF expects true; the window watchdog's flag counts as another cause.
struct Cause {
  const char* name;
  uint32_t at_reset;  // RCC_RSR as the reset left it
  bool watchdog;
};

void PrintTo(const Cause& c, std::ostream* os) {
  *os << c.name;
}

class ResetCause : public BringUp, public testing::WithParamInterface<Cause> {};

// Latched before main: clearing the flags afterwards, or a later watchdog flag, changes nothing.
TEST_P(ResetCause, IsLatchedAsTheLastStep) {
  board.chip.set_reset_flags(GetParam().at_reset);
  start_up();
  ASSERT_FALSE(trace().empty());
  EXPECT_EQ(trace().back().kind, Access::Kind::read);
  EXPECT_EQ(trace().back().addr, RCC_RSR);
  // Turns the live flags into the opposite of the latched cause, so an answer taken from the
  // register now, and not from the latch, comes out wrong in each case.
  board.chip.set_reset_flags(GetParam().watchdog ? 0 : RCC_RSR_IWDG1RSTF);
  // Starts with the wrong answer, so a run that ends before the assignment fails too.
  bool watchdog = !GetParam().watchdog;
  board.run([&] { watchdog = stm32_was_watchdog_reset(); }, board.host.now_ns() + h7test::sec(1));
  EXPECT_EQ(watchdog, GetParam().watchdog);
}

INSTANTIATE_TEST_SUITE_P(
    Resets, ResetCause,
    testing::Values(Cause{"Watchdog", RCC_RSR_IWDG1RSTF | RCC_RSR_PINRSTF, true},
                    Cause{"PowerOn", RCC_RSR_PORRSTF | RCC_RSR_PINRSTF | RCC_RSR_BORRSTF, false},
                    Cause{"Software", RCC_RSR_SFTRSTF | RCC_RSR_PINRSTF, false},
                    Cause{"WindowWatchdog", RCC_RSR_WWDG1RSTF | RCC_RSR_PINRSTF, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct Backup {
  const char* name;
  uint32_t bdcr;  // RCC_BDCR as the reset left it
  bool kept;      // the backup registers survive
};

void PrintTo(const Backup& b, std::ostream* os) {
  *os << b.name;
}

class BackupDomain : public BringUp, public testing::WithParamInterface<Backup> {};

TEST_P(BackupDomain, IsResetOnlyWhenAnRtcClockIsSelected) {
  board.chip.poke(RCC_BDCR, GetParam().bdcr);
  board.chip.set_backup_register(0, BOOT_FLAG_STAY);
  // A different nonzero pattern in each register, such as 0x1005 in register 5, so that a wiped,
  // swapped or overwritten one is noticed. Register 0 holds a boot flag instead, which a reset of
  // the domain must clear like the rest.
  for (unsigned i = 1; i < RTC_BKP_COUNT; ++i) board.chip.set_backup_register(i, 0x1000 + i);
  start_up();
  // No clock source may remain selected and the domain reset must be released again. RTCEN is left
  // out of the comparison.
  EXPECT_EQ(reg(RCC_BDCR) & (RCC_BDCR_RTCSEL_Msk | RCC_BDCR_BDRST), 0u);
  for (unsigned i = 0; i < RTC_BKP_COUNT; ++i) {
    const uint32_t was = i == 0 ? BOOT_FLAG_STAY : 0x1000 + i;
    EXPECT_EQ(board.chip.backup_register(i), GetParam().kept ? was : 0u) << "RTC_BKP" << i << "R";
  }
}

// The deciding field is RTCSEL. RTCEN by itself leaves the registers as they were, while Lsi loses
// them without RTCEN being set.
INSTANTIATE_TEST_SUITE_P(RtcClocks, BackupDomain,
                         testing::Values(Backup{"NoRtcClock", 0, true},
                                         Backup{"RtcEnabledWithoutClock", RCC_BDCR_RTCEN, true},
                                         Backup{"Lse", RTCSEL_LSE | RCC_BDCR_RTCEN, false},
                                         Backup{"Lsi", RTCSEL_LSI, false},
                                         Backup{"HseDivided", RTCSEL_HSE | RCC_BDCR_RTCEN, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bringup
