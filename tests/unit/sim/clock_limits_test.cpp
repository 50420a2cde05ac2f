// The clock limits as chip errors: the board's plan brought up register by register, and the
// same plan with one setting out of range.
#include "sim/clock_limits.h"

#include <string>

#include "board/board_config.h"
#include "chip_fixture.h"
#include "sim/rcc.h"

namespace simtest {
namespace {

struct Plan {
  const char* name;
  uint32_t d3cr = CLOCK_PWR_D3CR;
  uint32_t pllckselr = CLOCK_RCC_PLLCKSELR;
  uint32_t pll1divr = CLOCK_RCC_PLL1DIVR;
  uint32_t d1cfgr = CLOCK_RCC_D1CFGR;
  uint32_t d2cfgr = CLOCK_RCC_D2CFGR;
  const char* error = nullptr;  // nullptr: none
};

class ClockLimitTest : public ChipTest, public ::testing::WithParamInterface<Plan> {};

TEST_P(ClockLimitTest, OutOfRangeIsAChipError) {
  const Plan& p = GetParam();
  chip.write32(PWR_CR3, CLOCK_PWR_CR3);
  chip.write32(PWR_D3CR, p.d3cr);
  chip.write32(FLASH_ACR, 0x24);  // 4 wait states serve every AXI clock of the table
  chip.write32(RCC_PLLCKSELR, p.pllckselr);
  chip.write32(RCC_PLL1DIVR, p.pll1divr);
  chip.write32(RCC_PLL2DIVR, CLOCK_RCC_PLL2DIVR);
  chip.write32(RCC_PLL3DIVR, CLOCK_RCC_PLL3DIVR);
  chip.write32(RCC_PLLCFGR, CLOCK_RCC_PLLCFGR);
  chip.write32(RCC_D1CFGR, p.d1cfgr);
  chip.write32(RCC_D2CFGR, p.d2cfgr);
  chip.write32(RCC_D3CFGR, CLOCK_RCC_D3CFGR);
  chip.write32(RCC_CR, RCC_CR_HSION | RCC_CR_HSEON);
  wait(sim::kHseStartupNs);
  chip.write32(RCC_CR, RCC_CR_HSION | RCC_CR_HSEON | RCC_CR_PLL1ON | RCC_CR_PLL2ON | RCC_CR_PLL3ON);
  wait(sim::kPllLockNs);
  chip.write32(RCC_CFGR, CLOCK_RCC_CFGR | CLOCK_SW_PLL1);
  wait(sim::kClockSwitchNs);
  ASSERT_EQ(chip.read32(RCC_CFGR) & RCC_CFGR_SWS_Msk, CLOCK_SW_PLL1 << RCC_CFGR_SWS_Pos);
  const auto errors = take_errors();
  if (p.error == nullptr) {
    EXPECT_TRUE(errors.empty()) << testing::PrintToString(errors);
  } else {
    EXPECT_TRUE(mentions(errors, p.error)) << testing::PrintToString(errors);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Plans, ClockLimitTest,
    ::testing::Values(
        Plan{.name = "BoardPlan"},
        // N 105: an 840 MHz VCO, above the wide range's 836 MHz.
        Plan{.name = "VcoTooHigh",
             .pll1divr = (CLOCK_RCC_PLL1DIVR & ~0x1FFu) | 104,
             .error = "PLL1 VCO 840000000 Hz outside the wide range"},
        // M1 6: a 4 MHz reference where PLL1RGE 0b11 asks for 8 to 16 MHz.
        Plan{.name = "PllReferenceOutOfItsRange",
             .pllckselr = (CLOCK_RCC_PLLCKSELR & ~0x3F0u) | 6u << 4,
             .error = "PLL1 reference 4000000 Hz outside PLL1RGE 0b11"},
        // M1 1: a 24 MHz reference, above every range.
        Plan{.name = "PllReferenceAboveSixteenMhz",
             .pllckselr = (CLOCK_RCC_PLLCKSELR & ~0x3F0u) | 1u << 4,
             .error = "PLL1 reference 24000000 Hz outside PLL1RGE 0b11"},
        // D2PPRE1 undivided: APB1 at the AHB's 200 MHz.
        Plan{.name = "Apb1OverItsMaximumAtVos1",
             .d2cfgr = CLOCK_RCC_D2CFGR & ~0x70u,
             .error = "APB1 clock 200000000 Hz above its maximum at VOS1, 100000000 Hz"},
        // VOS3, sys_ck 200 MHz (P 4), AXI/AHB undivided: the CPU within VOS3's 200 MHz, HCLK not.
        Plan{.name = "HclkOverItsMaximumAtVos3",
             .d3cr = 0x4000,
             .pll1divr = (CLOCK_RCC_PLL1DIVR & ~0xFE00u) | 3u << 9,
             .d1cfgr = CLOCK_RCC_D1CFGR & ~0xFu,
             .error = "AXI/AHB clock 200000000 Hz above its maximum at VOS3, 100000000 Hz"},
        Plan{.name = "CpuOverItsMaximumAtVos2",
             .d3cr = 0x8000,
             .error = "CPU clock 400000000 Hz above its maximum at VOS2, 300000000 Hz"}),
    [](const auto& info) { return std::string(info.param.name); });

// A limit broken by the voltage scale alone: the board's clocks running, VOS lowered under them.
TEST_F(ChipTest, LoweringTheVoltageScaleUnderRunningClocksIsAChipError) {
  chip.poke(PWR_CR3, CLOCK_PWR_CR3);
  chip.poke(PWR_D3CR, CLOCK_PWR_D3CR);
  chip.poke(FLASH_ACR, 0x24);
  chip.poke(RCC_PLLCKSELR, CLOCK_RCC_PLLCKSELR);
  chip.poke(RCC_PLL1DIVR, CLOCK_RCC_PLL1DIVR);
  chip.poke(RCC_PLLCFGR, CLOCK_RCC_PLLCFGR);
  chip.poke(RCC_D1CFGR, CLOCK_RCC_D1CFGR);
  chip.poke(RCC_D2CFGR, CLOCK_RCC_D2CFGR);
  chip.poke(RCC_D3CFGR, CLOCK_RCC_D3CFGR);
  chip.poke(RCC_CR, RCC_CR_HSION | RCC_CR_HSIRDY | RCC_CR_HSEON | RCC_CR_HSERDY | RCC_CR_PLL1ON |
                        RCC_CR_PLL1RDY);
  chip.poke(RCC_CFGR, CLOCK_RCC_CFGR | CLOCK_SW_PLL1 | CLOCK_SW_PLL1 << RCC_CFGR_SWS_Pos);
  wait(1);
  EXPECT_TRUE(take_errors().empty());
  chip.write32(PWR_D3CR, 0x4000);
  EXPECT_TRUE(mentions(take_errors(), "CPU clock 400000000 Hz above its maximum at VOS3"));
}

}  // namespace
}  // namespace simtest
