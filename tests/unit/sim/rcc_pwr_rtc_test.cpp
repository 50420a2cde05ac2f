// Clocks, power and the backup domain: ready flags after their start-up times, the clock switch,
// the supply configuration, reset values, RCC_BDCR and the backup registers under PWR_CR1.DBP,
// the backup-domain reset and the reset flags.
#include <string>

#include "board/board_config.h"
#include "chip_fixture.h"
#include "sim/pwr.h"
#include "sim/rcc.h"

namespace simtest {
namespace {

struct ResetValue {
  const char* name;
  uint32_t addr;
  uint32_t value;
};

class ResetValueTest : public ChipTest, public ::testing::WithParamInterface<ResetValue> {};

TEST_P(ResetValueTest, ReadsAsTheChipResetsIt) {
  EXPECT_EQ(chip.read32(GetParam().addr), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Registers, ResetValueTest,
    ::testing::Values(
        ResetValue{"RCC_CR", RCC_CR, 0x00000025},
        ResetValue{"RCC_HSICFGR", RCC_HSICFGR, 0x40000000}, ResetValue{"RCC_CFGR", RCC_CFGR, 0},
        ResetValue{"RCC_PLLCKSELR", RCC_PLLCKSELR, 0x02020200},
        ResetValue{"RCC_PLLCFGR", RCC_PLLCFGR, 0x01FF0000},
        ResetValue{"RCC_PLL1DIVR", RCC_PLL1DIVR, 0x01010280},
        ResetValue{"RCC_C1_AHB4ENR", RCC_C1_AHB4ENR, 0},
        ResetValue{"RCC_C1_AHB2LPENR", RCC_C1_AHB2LPENR, 0xE0000271},
        ResetValue{"RCC_BDCR", RCC_BDCR, 0}, ResetValue{"PWR_CR1", PWR_CR1, 0xF000C000},
        ResetValue{"PWR_CR3", PWR_CR3, 0x00000006}, ResetValue{"PWR_D3CR", PWR_D3CR, 0x00006000},
        ResetValue{"FLASH_CR1", FLASH_CR1, 0x00000031},
        ResetValue{"FLASH_CR2", FLASH_CR2, 0x00000031},
        ResetValue{"GPIOA_MODER", GPIOA_BASE + GPIO_MODER, 0xABFFFFFF},
        ResetValue{"GPIOA_PUPDR", GPIOA_BASE + GPIO_PUPDR, 0x64000000},
        ResetValue{"GPIOB_MODER", GPIOA_BASE + 0x400 + GPIO_MODER, 0xFFFFFEBF},
        ResetValue{"GPIOB_OSPEEDR", GPIOA_BASE + 0x400 + GPIO_OSPEEDR, 0x000000C0},
        ResetValue{"GPIOD_MODER", GPIOD_BASE + GPIO_MODER, 0xFFFFFFFF},
        ResetValue{"GPIOD_PUPDR", GPIOD_BASE + GPIO_PUPDR, 0},
        ResetValue{"SCB_VTOR", SCB_VTOR, 0x08000000}, ResetValue{"SCB_CCR", SCB_CCR, 0x00040200},
        ResetValue{"MPU_CTRL", MPU_CTRL, 0}, ResetValue{"FPU_FPCCR", FPU_FPCCR, 0xC0000000}),
    [](const auto& info) { return std::string(info.param.name); });

struct Ready {
  const char* name;
  uint32_t reg;
  uint32_t enable;
  uint32_t ready;
  uint64_t delay_ns;  // start-up or lock time
};

class ReadyFlagTest : public ChipTest, public ::testing::WithParamInterface<Ready> {};

TEST_P(ReadyFlagTest, ComesAfterItsStartUpTimeAndIgnoresWrites) {
  const auto& c = GetParam();
  at(1'000);
  chip.write32(c.reg, c.ready);
  EXPECT_EQ(chip.read32(c.reg) & c.ready, 0u);
  chip.write32(c.reg, c.enable);
  if (c.delay_ns > 0) {
    EXPECT_EQ(chip.next_change_ns(), 1'000 + c.delay_ns);
    wait(c.delay_ns - 1);
    EXPECT_EQ(chip.read32(c.reg) & c.ready, 0u);
    wait(1);
  }
  EXPECT_EQ(chip.read32(c.reg) & c.ready, c.ready);
  chip.write32(c.reg, 0);
  EXPECT_EQ(chip.read32(c.reg) & c.ready, 0u);
}

// The PLLs run from HSI at reset (PLLSRC 0, DIVM 32).
INSTANTIATE_TEST_SUITE_P(
    Oscillators, ReadyFlagTest,
    ::testing::Values(Ready{"Csi", RCC_CR, 1u << 7, 1u << 8, sim::kCsiStartupNs},
                      Ready{"Hse", RCC_CR, RCC_CR_HSEON, RCC_CR_HSERDY, sim::kHseStartupNs},
                      Ready{"Hsi48", RCC_CR, RCC_CR_HSI48ON, RCC_CR_HSI48RDY, sim::kHsi48StartupNs},
                      Ready{"Pll1", RCC_CR, RCC_CR_PLL1ON, RCC_CR_PLL1RDY, sim::kPllLockNs},
                      Ready{"Pll2", RCC_CR, RCC_CR_PLL2ON, RCC_CR_PLL2RDY, sim::kPllLockNs},
                      Ready{"Pll3", RCC_CR, RCC_CR_PLL3ON, RCC_CR_PLL3RDY, sim::kPllLockNs},
                      Ready{"Lsi", RCC_CSR, 1u << 0, 1u << 1, 0},
                      Ready{"BackupRegulator", PWR_CR2, 1u << 0, 1u << 16, 0}),
    [](const auto& info) { return info.param.name; });

TEST_F(ChipTest, PllLocksOnlyAfterItsReferenceIsReady) {
  // The board's PLL1 from the crystal: within its reference and VCO ranges.
  chip.write32(PWR_D3CR, CLOCK_PWR_D3CR);
  chip.write32(RCC_PLLCKSELR, CLOCK_RCC_PLLCKSELR);
  chip.write32(RCC_PLL1DIVR, CLOCK_RCC_PLL1DIVR);
  chip.write32(RCC_PLLCFGR, CLOCK_RCC_PLLCFGR);
  chip.write32(RCC_CR, RCC_CR_HSION | RCC_CR_HSEON | RCC_CR_PLL1ON);
  wait(sim::kHseStartupNs + sim::kPllLockNs - 1);
  EXPECT_EQ(chip.read32(RCC_CR) & (RCC_CR_HSERDY | RCC_CR_PLL1RDY), RCC_CR_HSERDY);
  wait(1);
  EXPECT_EQ(chip.read32(RCC_CR) & RCC_CR_PLL1RDY, RCC_CR_PLL1RDY);
}

// HSEBYP expects a clock on OSC_IN; the board has a crystal there.
TEST_F(ChipTest, HseInBypassNeverStartsOnTheCrystal) {
  chip.write32(RCC_CR, RCC_CR_HSION | RCC_CR_HSEBYP | RCC_CR_HSEON);
  wait(sim::kHseStartupNs * 10);
  EXPECT_EQ(chip.read32(RCC_CR) & RCC_CR_HSERDY, 0u);
}

TEST_F(ChipTest, ClockSwitchWaitsForItsSourceAndKeepsItOn) {
  // PLL1's reset settings give 129 MHz: VOS1 and the APBs halved keep it within the domains'
  // limits, 2 wait states serve it.
  chip.write32(PWR_D3CR, CLOCK_PWR_D3CR);
  chip.write32(RCC_D1CFGR, 0x40);
  chip.write32(RCC_D2CFGR, CLOCK_RCC_D2CFGR);
  chip.write32(RCC_D3CFGR, CLOCK_RCC_D3CFGR);
  chip.write32(FLASH_ACR, 0x12);
  chip.write32(RCC_CFGR, 0x08908800 | 3);
  wait(sim::kHseStartupNs);
  EXPECT_EQ(chip.read32(RCC_CFGR), 0x08908800u | 3);  // PLL1 is off: still on HSI
  chip.write32(RCC_CR, RCC_CR_HSION | RCC_CR_PLL1ON);
  wait(sim::kPllLockNs - 1);
  EXPECT_EQ(chip.read32(RCC_CFGR) & RCC_CFGR_SWS_Msk, 0u);
  wait(1);
  EXPECT_EQ(chip.read32(RCC_CFGR), 0x08908800u | 3 | 3u << RCC_CFGR_SWS_Pos);
  chip.write32(RCC_CFGR, RCC_CFGR_SWS_Msk | 3);  // SWS is read-only
  EXPECT_EQ(chip.read32(RCC_CFGR), 3u | 3u << RCC_CFGR_SWS_Pos);
  // The PLL that clocks the system, and its reference, stay on.
  chip.write32(RCC_CR, 0);
  EXPECT_EQ(chip.read32(RCC_CR) & (RCC_CR_HSION | RCC_CR_PLL1ON | RCC_CR_PLL1RDY),
            RCC_CR_HSION | RCC_CR_PLL1ON | RCC_CR_PLL1RDY);
}

TEST_F(ChipTest, VoltageScalingIsReadyAfterItSettles) {
  at(1'000);
  chip.write32(PWR_D3CR, 0xC000);
  EXPECT_EQ(chip.read32(PWR_D3CR), 0xC000u);
  EXPECT_EQ(chip.read32(PWR_CSR1), 0xC000u);
  EXPECT_EQ(chip.next_change_ns(), 1'000 + sim::kVoltageSettleNs);
  wait(sim::kVoltageSettleNs);
  EXPECT_EQ(chip.read32(PWR_D3CR), 0xC000u | PWR_D3CR_VOSRDY);
  EXPECT_EQ(chip.read32(PWR_CSR1), 0xC000u | PWR_CSR1_ACTVOSRDY);
}

struct Supply {
  const char* name;
  uint32_t cr3;  // the first write after power-on
  bool supplied;
};

class SupplyTest : public ChipTest, public ::testing::WithParamInterface<Supply> {};

// Only the LDO or an external supply in bypass powers the core; anything else is a chip error
// and the voltage never becomes ready.
TEST_P(SupplyTest, TheFirstWriteMustSelectARegulator) {
  const auto& c = GetParam();
  chip.write32(PWR_CR3, c.cr3);
  EXPECT_EQ(chip.read32(PWR_CSR1) & PWR_CSR1_ACTVOSRDY, 0u);  // settling
  wait(sim::kVoltageSettleNs * 100);
  EXPECT_EQ((chip.read32(PWR_CSR1) & PWR_CSR1_ACTVOSRDY) != 0, c.supplied);
  EXPECT_EQ((chip.read32(PWR_D3CR) & PWR_D3CR_VOSRDY) != 0, c.supplied);
  EXPECT_EQ(mentions(take_errors(), "PWR_CR3"), !c.supplied);
}

INSTANTIATE_TEST_SUITE_P(
    Configurations, SupplyTest,
    ::testing::Values(Supply{"Ldo", 0x06, true}, Supply{"LdoLocking", 0x02, true},
                      Supply{"Bypass", 0x05, true}, Supply{"LdoOffWithoutBypass", 0x04, false},
                      Supply{"Nothing", 0x00, false}, Supply{"LdoAndBypass", 0x07, false}),
    [](const auto& info) { return info.param.name; });

// The old bring-up wrote 0x04 and then 0x01000004: the LDO off without bypass.
TEST_F(ChipTest, SupplyBitsTakeOneWriteUntilThePowerGoes) {
  chip.write32(PWR_CR3, 0x06);
  chip.write32(PWR_CR3, 0x01000004);
  EXPECT_EQ(chip.read32(PWR_CR3), 0x01000006u);
  wait(sim::kVoltageSettleNs);
  EXPECT_TRUE(chip.read32(PWR_CSR1) & PWR_CSR1_ACTVOSRDY);
  chip.system_reset(RCC_RSR_SFTRSTF);
  chip.write32(PWR_CR3, 0x05);
  EXPECT_EQ(chip.read32(PWR_CR3), 0x06u);
  chip.power_on();
  chip.write32(PWR_CR3, 0x05);
  EXPECT_EQ(chip.read32(PWR_CR3), 0x05u);
}

// RCC_BDCR and the backup registers take writes only while DBP is set.
struct BackupWrite {
  const char* name;
  uint32_t addr;
  uint32_t value;
};

class BackupWriteTest : public ChipTest, public ::testing::WithParamInterface<BackupWrite> {};

TEST_P(BackupWriteTest, NeedsBackupDomainAccess) {
  const auto& c = GetParam();
  chip.write32(c.addr, c.value);
  EXPECT_EQ(chip.read32(c.addr), 0u);
  chip.write32(PWR_CR1, chip.read32(PWR_CR1) | PWR_CR1_DBP);
  chip.write32(c.addr, c.value);
  EXPECT_EQ(chip.read32(c.addr), c.value);
}

INSTANTIATE_TEST_SUITE_P(Registers, BackupWriteTest,
                         ::testing::Values(BackupWrite{"Bdcr", RCC_BDCR, RCC_BDCR_RTCEN | 1u << 8},
                                           BackupWrite{"Bkp0r", RTC_BKP0R, 0xB0070001},
                                           BackupWrite{"Bkp31r", RTC_BKP0R + 4 * 31, 0xFFFFFFFF}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ChipTest, BackupDomainResetClearsRegistersAndRtcClockChoice) {
  chip.write32(PWR_CR1, chip.read32(PWR_CR1) | PWR_CR1_DBP);
  for (unsigned i = 0; i < 32; ++i) chip.write32(RTC_BKP0R + 4 * i, 0x100 + i);
  chip.write32(RCC_BDCR, RCC_BDCR_RTCEN | 2u << 8);
  chip.write32(RCC_BDCR, RCC_BDCR_RTCEN | 1u << 8);  // the RTC clock can be chosen once
  EXPECT_EQ(chip.read32(RCC_BDCR), RCC_BDCR_RTCEN | 2u << 8);

  chip.write32(RCC_BDCR, RCC_BDCR_BDRST);
  EXPECT_EQ(chip.read32(RCC_BDCR), RCC_BDCR_BDRST);
  for (unsigned i = 0; i < 32; ++i) EXPECT_EQ(chip.backup_register(i), 0u) << i;
  chip.write32(RCC_BDCR, 0);
  EXPECT_EQ(chip.read32(RCC_BDCR), 0u);
  chip.write32(RCC_BDCR, 1u << 8);
  EXPECT_EQ(chip.read32(RCC_BDCR) & RCC_BDCR_RTCSEL_Msk, 1u << 8);
}

TEST_F(ChipTest, ResetFlagsShowInBothViewsAndClearWithRmvf) {
  chip.set_reset_flags(RCC_RSR_IWDG1RSTF | RCC_RSR_PINRSTF);
  EXPECT_EQ(chip.read32(RCC_RSR), RCC_RSR_IWDG1RSTF | RCC_RSR_PINRSTF);
  EXPECT_EQ(chip.read32(RCC_C1_RSR), RCC_RSR_IWDG1RSTF | RCC_RSR_PINRSTF);
  chip.write32(RCC_RSR, RCC_RSR_WWDG1RSTF);  // flags are read-only
  EXPECT_EQ(chip.read32(RCC_RSR), RCC_RSR_IWDG1RSTF | RCC_RSR_PINRSTF);
  chip.write32(RCC_C1_RSR, RCC_RSR_RMVF);
  EXPECT_EQ(chip.read32(RCC_RSR) & ~RCC_RSR_RMVF, 0u);
  chip.write32(RCC_RSR, 0);
  EXPECT_EQ(chip.read32(RCC_RSR), 0u);
}

// Only RM0433's flag bits hold a reset flag; the reserved bits 18, 25, 27, 29 and 31 read 0.
TEST_F(ChipTest, ResetFlagsHoldOnlyTheFlagBits) {
  chip.set_reset_flags(0xFFFFFFFF);
  EXPECT_EQ(chip.read32(RCC_RSR), 0x55FA0000u);
  chip.system_reset(0xFFFFFFFF);
  EXPECT_EQ(chip.read32(RCC_C1_RSR), 0x55FA0000u);
}

TEST_F(ChipTest, ClockEnablesAreStorage) {
  chip.write32(RCC_C1_APB1LENR, RCC_APB1LENR_UART7EN | RCC_APB1LENR_TIM5EN);
  EXPECT_EQ(chip.read32(RCC_C1_APB1LENR), RCC_APB1LENR_UART7EN | RCC_APB1LENR_TIM5EN);
  chip.write32(RCC_AHB4RSTR, 0x7FF);
  EXPECT_EQ(chip.read32(RCC_AHB4RSTR), 0x7FFu);
}

}  // namespace
}  // namespace simtest
