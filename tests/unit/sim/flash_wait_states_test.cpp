// FLASH_ACR against RM0433's table of wait states and programming delay: the table itself, and
// the chip's check at each change of the AXI clock.
#include "sim/flash_wait_states.h"

#include <string>

#include "board/board_config.h"
#include "chip_fixture.h"
#include "sim/rcc.h"

namespace simtest {
namespace {

constexpr uint64_t MHZ = 1'000'000;

struct Setting {
  const char* name;
  uint32_t acr;
  uint64_t axi_hz;
  unsigned scale;
  bool serves;
};

class TableTest : public ::testing::TestWithParam<Setting> {};

TEST_P(TableTest, ServesOnlyWhatTheTableAllows) {
  const Setting& s = GetParam();
  const auto fault = sim::flash_wait_state_fault(s.acr, s.axi_hz, s.scale);
  EXPECT_EQ(!fault, s.serves) << fault.value_or("no fault");
}

INSTANTIATE_TEST_SUITE_P(Rows, TableTest,
                         ::testing::Values(Setting{"BoardPlan", 0x22, 200 * MHZ, 1, true},
                                           Setting{"ResetDelayAt200", 0x32, 200 * MHZ, 1, false},
                                           Setting{"OneWaitStateAt200", 0x21, 200 * MHZ, 1, false},
                                           Setting{"ShortDelayAt200", 0x12, 200 * MHZ, 1, false},
                                           Setting{"ShortDelayAt185", 0x12, 185 * MHZ, 1, true},
                                           Setting{"NoWaitStateAt70", 0x00, 70 * MHZ, 1, true},
                                           Setting{"NoWaitStateAt71", 0x00, 71 * MHZ, 1, false},
                                           Setting{"BoardPlanAtVos3", 0x22, 200 * MHZ, 3, false},
                                           Setting{"FourWaitStatesAtVos3", 0x24, 200 * MHZ, 3,
                                                   true},
                                           Setting{"MoreThanNeeded", 0x27, 64 * MHZ, 3, true},
                                           Setting{"ResetValueAtHsi", 0x37, 64 * MHZ, 3, false},
                                           Setting{"AboveTheTable", 0x27, 240 * MHZ, 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The board's clocks running, the system still on HSI; FLASH_ACR as given, then the bus
// dividers and the switch to PLL1 (AXI 64 -> 32 -> 200 MHz at VOS1).
struct Switch {
  const char* name;
  uint32_t acr;
  const char* error;  // nullptr: none
};

class SwitchTest : public ChipTest, public ::testing::WithParamInterface<Switch> {};

TEST_P(SwitchTest, ChecksAcrWhenTheNewClockTakesOver) {
  chip.poke(PWR_D3CR, CLOCK_PWR_D3CR);
  chip.poke(RCC_PLLCKSELR, CLOCK_RCC_PLLCKSELR);
  chip.poke(RCC_PLL1DIVR, CLOCK_RCC_PLL1DIVR);
  chip.poke(RCC_PLLCFGR, CLOCK_RCC_PLLCFGR);
  chip.poke(RCC_D2CFGR, CLOCK_RCC_D2CFGR);
  chip.poke(RCC_D3CFGR, CLOCK_RCC_D3CFGR);
  chip.poke(RCC_CR, RCC_CR_HSION | RCC_CR_HSIRDY | RCC_CR_HSEON | RCC_CR_HSERDY | RCC_CR_PLL1ON |
                        RCC_CR_PLL1RDY);
  chip.write32(FLASH_ACR, GetParam().acr);
  chip.write32(RCC_D1CFGR, CLOCK_RCC_D1CFGR);
  chip.write32(RCC_CFGR, CLOCK_RCC_CFGR | CLOCK_SW_PLL1);
  const bool slow_clock_ok = take_errors().empty();
  wait(sim::kClockSwitchNs);
  ASSERT_EQ(chip.read32(RCC_CFGR) & RCC_CFGR_SWS_Msk, CLOCK_SW_PLL1 << RCC_CFGR_SWS_Pos);
  const auto errors = take_errors();
  if (GetParam().error == nullptr) {
    EXPECT_TRUE(slow_clock_ok);
    EXPECT_TRUE(errors.empty());
  } else {
    EXPECT_TRUE(mentions(errors, GetParam().error)) << testing::PrintToString(errors);
  }
}

INSTANTIATE_TEST_SUITE_P(Acr, SwitchTest,
                         ::testing::Values(Switch{"BoardPlan", CLOCK_FLASH_ACR, nullptr},
                                           Switch{"ResetProgrammingDelay", 0x32,
                                                  "WRHIGHFREQ 0b11 for an AXI clock of "
                                                  "200000000 Hz at VOS1"},
                                           Switch{"OneWaitState", 0x21,
                                                  "LATENCY 1, WRHIGHFREQ 0b10 for an AXI clock of "
                                                  "200000000 Hz"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A divider change is a clock change too: the reset value's programming delay is not in the
// table, so even a slower AXI clock needs FLASH_ACR set first.
TEST_F(ChipTest, DividerChangeWithTheResetAcrIsAChipError) {
  chip.write32(RCC_D1CFGR, CLOCK_RCC_D1CFGR);
  EXPECT_TRUE(mentions(take_errors(), "WRHIGHFREQ 0b11 for an AXI clock of 32000000 Hz at VOS3"));
  chip.write32(FLASH_ACR, 0x00);
  chip.write32(RCC_D1CFGR, 0);  // back to 64 MHz: VOS3 needs a wait state
  EXPECT_TRUE(mentions(take_errors(), "LATENCY 0, WRHIGHFREQ 0b00 for an AXI clock of 64000000"));
}

}  // namespace
}  // namespace simtest
