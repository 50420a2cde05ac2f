// The board's clock plan set on a chip model as already running: the oscillators started, the
// PLLs locked, the system on PLL1, the LDO supply and its voltage scale settled. For tests of
// peripherals that act on those clocks without a bring-up of their own.
#pragma once

#include "board/board_config.h"
#include "hw/regs.h"
#include "sim/chip.h"

namespace simtest {

inline void run_clock_plan(sim::Chip& chip) {
  chip.poke(PWR_CR3, CLOCK_PWR_CR3);
  chip.poke(PWR_D3CR, CLOCK_PWR_D3CR);
  chip.poke(FLASH_ACR, CLOCK_FLASH_ACR);
  chip.poke(RCC_PLLCKSELR, CLOCK_RCC_PLLCKSELR);
  chip.poke(RCC_PLL1DIVR, CLOCK_RCC_PLL1DIVR);
  chip.poke(RCC_PLL2DIVR, CLOCK_RCC_PLL2DIVR);
  chip.poke(RCC_PLL3DIVR, CLOCK_RCC_PLL3DIVR);
  chip.poke(RCC_PLLCFGR, CLOCK_RCC_PLLCFGR);
  chip.poke(RCC_D1CFGR, CLOCK_RCC_D1CFGR);
  chip.poke(RCC_D2CFGR, CLOCK_RCC_D2CFGR);
  chip.poke(RCC_D3CFGR, CLOCK_RCC_D3CFGR);
  chip.poke(RCC_D2CCIP2R, CLOCK_RCC_D2CCIP2R);
  chip.poke(RCC_CR, RCC_CR_HSION | RCC_CR_HSIRDY | RCC_CR_HSI48ON | RCC_CR_HSI48RDY | RCC_CR_HSEON |
                        RCC_CR_HSERDY | RCC_CR_PLL1ON | RCC_CR_PLL1RDY | RCC_CR_PLL2ON |
                        RCC_CR_PLL2RDY | RCC_CR_PLL3ON | RCC_CR_PLL3RDY);
  chip.poke(RCC_CFGR, CLOCK_RCC_CFGR | CLOCK_SW_PLL1 | CLOCK_SW_PLL1 << RCC_CFGR_SWS_Pos);
}

}  // namespace simtest
