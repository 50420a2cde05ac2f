// The clock plan, applied from the board's early hook in the order the hardware needs: power
// and voltage scaling, the reset clock state, oscillators, PLLs, flash wait states, dividers,
// kernel clocks, the switch to PLL1.
//
// Every wait on a flag has a time limit, measured by TIM5: from the plan's first step it counts
// the APB1 timer clock, which the plan keeps at the AXI clock until the switch (HSI's 64 MHz,
// then 32 MHz once the bus dividers are set), and its update event after WAIT_LIMIT_TICKS ends
// the wait: 100 ms at 64 MHz, 200 ms at 32 MHz, against a crystal start-up of about 2 ms. When
// the crystal has not started in time the PLLs run from HSI with the same outputs (HSEON stays
// set, unused); any other wait that gives up leaves the plan to go on as far as the chip lets
// it. The HAL's peripheral resets later hand TIM5 to the system timer as reset left it.
#include "board/board_config.h"
#include "hw/mmio.h"
#include "hw/regs.h"
#include "kit/hal.h"

namespace {

constexpr uint32_t WAIT_LIMIT_TICKS = 6'400'000;

void wait_timer_start() {
  mmio_set_bits(RCC_C1_APB1LENR, RCC_APB1LENR_TIM5EN);
  mmio_read32(RCC_C1_APB1LENR);
  mmio_write32(TIM5_ARR, WAIT_LIMIT_TICKS);
  mmio_write32(TIM5_CR1, TIM_CR1_CEN);
}

// Polls until (reg & mask) == value; false once the time limit has passed.
bool wait_field(uint32_t reg, uint32_t mask, uint32_t value) {
  mmio_write32(TIM5_CNT, 0);
  mmio_write32(TIM5_SR, 0);
  while ((mmio_read32(reg) & mask) != value) {
    if ((mmio_read32(TIM5_SR) & TIM_SR_UIF) != 0) return false;
  }
  return true;
}

bool wait_set(uint32_t reg, uint32_t bits) {
  return wait_field(reg, bits, bits);
}

}  // namespace

void stm32_clock_init() {
  // 1. AXI SRAM read issuing.
  mmio_write32(AXI_TARG7_FN_MOD, CLOCK_AXI_TARG7_FN_MOD);

  // 2. SYSCFG clock; TIM5 as the timer of the waits.
  mmio_set_bits(RCC_C1_APB4ENR, CLOCK_SYSCFG_EN);
  mmio_set_bits(RCC_C1_APB4LPENR, CLOCK_SYSCFG_EN);
  wait_timer_start();

  // 3. Power supply and voltage scaling; the backup domain stays writable from here on.
  mmio_write32(PWR_CR3, CLOCK_PWR_CR3_FIRST);
  wait_set(PWR_CSR1, PWR_CSR1_ACTVOSRDY);
  mmio_write32(PWR_CR1, CLOCK_PWR_CR1);
  mmio_write32(PWR_CR2, CLOCK_PWR_CR2);
  mmio_write32(PWR_CR3, CLOCK_PWR_CR3);
  mmio_write32(PWR_CPUCR, CLOCK_PWR_CPUCR);
  mmio_write32(PWR_D3CR, CLOCK_PWR_D3CR);
  wait_set(PWR_D3CR, PWR_D3CR_VOSRDY);
  mmio_set_bits(PWR_CR1, PWR_CR1_DBP);

  // 4. A selected RTC clock means a backup domain from elsewhere: reset it.
  if ((mmio_read32(RCC_BDCR) & RCC_BDCR_RTCSEL_Msk) != 0) {
    mmio_write32(RCC_BDCR, RCC_BDCR_BDRST);
    mmio_write32(RCC_BDCR, 0);
  }

  // 5. Back to the reset clock state: HSI 64 MHz, everything else off.
  mmio_set_bits(RCC_CR, RCC_CR_HSION);
  wait_set(RCC_CR, RCC_CR_HSIRDY);
  mmio_write32(RCC_CFGR, 0);
  wait_field(RCC_CFGR, RCC_CFGR_SWS_Msk, CLOCK_SW_HSI << RCC_CFGR_SWS_Pos);
  mmio_write32(RCC_CR, RCC_CR_HSION);
  mmio_write32(RCC_HSICFGR, CLOCK_RCC_HSICFGR);
  mmio_write32(RCC_CSR, 0);
  mmio_write32(RCC_PLLCFGR, CLOCK_RCC_PLLCFGR_RESET);

  // 6. Prescalers and clock outputs, system clock still HSI.
  mmio_write32(RCC_CFGR, CLOCK_RCC_CFGR);

  // 7. The crystal (HSEBYP is clear since step 5), and HSI48.
  mmio_set_bits(RCC_CR, RCC_CR_HSEON);
  const bool crystal = wait_set(RCC_CR, RCC_CR_HSERDY);
  mmio_set_bits(RCC_CR, RCC_CR_HSI48ON);
  wait_set(RCC_CR, RCC_CR_HSI48RDY);

  // 8. The three PLLs, from the crystal or else from HSI, started together.
  mmio_write32(RCC_PLLCKSELR, crystal ? CLOCK_RCC_PLLCKSELR : CLOCK_RCC_PLLCKSELR_HSI);
  mmio_write32(RCC_PLL1FRACR, CLOCK_RCC_PLLFRACR);
  mmio_write32(RCC_PLL1DIVR, CLOCK_RCC_PLL1DIVR);
  mmio_write32(RCC_PLL2FRACR, CLOCK_RCC_PLLFRACR);
  mmio_write32(RCC_PLL2DIVR, CLOCK_RCC_PLL2DIVR);
  mmio_write32(RCC_PLL3FRACR, CLOCK_RCC_PLLFRACR);
  mmio_write32(RCC_PLL3DIVR, CLOCK_RCC_PLL3DIVR);
  mmio_write32(RCC_PLLCFGR, CLOCK_RCC_PLLCFGR);
  mmio_set_bits(RCC_CR, RCC_CR_PLL1ON | RCC_CR_PLL2ON | RCC_CR_PLL3ON);
  wait_set(RCC_CR, RCC_CR_PLL1RDY | RCC_CR_PLL2RDY | RCC_CR_PLL3RDY);

  // 9. Flash wait states and programming delay for the 200 MHz AXI clock, read back before
  //    the first change of the AXI clock (the dividers, then the switch): RM0433 raises them
  //    before the clock.
  mmio_write32(FLASH_ACR, CLOCK_FLASH_ACR);
  wait_field(FLASH_ACR, FLASH_ACR_LATENCY_Msk | FLASH_ACR_WRHIGHFREQ_Msk, CLOCK_FLASH_ACR);

  // 10. Bus dividers.
  mmio_write32(RCC_D1CFGR, CLOCK_RCC_D1CFGR);
  mmio_write32(RCC_D2CFGR, CLOCK_RCC_D2CFGR);
  mmio_write32(RCC_D3CFGR, CLOCK_RCC_D3CFGR);

  // 11. Peripheral kernel clocks.
  mmio_write32(RCC_D1CCIPR, CLOCK_RCC_D1CCIPR);
  mmio_write32(RCC_D2CCIP1R, CLOCK_RCC_D2CCIP1R);
  mmio_write32(RCC_D2CCIP2R, CLOCK_RCC_D2CCIP2R);
  mmio_write32(RCC_D3CCIPR, CLOCK_RCC_D3CCIPR);

  // 12. System clock from PLL1, RCC_CFGR's other fields as step 6 set them.
  mmio_write32(RCC_CFGR, CLOCK_RCC_CFGR | CLOCK_SW_PLL1);
  wait_field(RCC_CFGR, RCC_CFGR_SWS_Msk, CLOCK_SW_PLL1 << RCC_CFGR_SWS_Pos);

  // 13. SRAM1 to SRAM3 clocks.
  mmio_set_bits(RCC_C1_AHB2ENR, CLOCK_SRAM123_EN);
  mmio_set_bits(RCC_C1_AHB2LPENR, CLOCK_SRAM123_EN);
}
