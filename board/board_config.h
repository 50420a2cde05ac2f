// The board's fixed configuration: the clock plan as register values, applied in this order by
// stm32_clock_init, and the interrupt priorities applied by irqInit and chSysInit.
#pragma once

#include <cstdint>

// Clock plan (the 24 MHz crystal, else HSI, to the same clocks: core 400 MHz, AXI/AHB 200 MHz,
// APBs 100 MHz, timers 200 MHz, UART7/UART8 kernel clock PLL2 Q = 100 MHz, RNG kernel clock
// HSI48).
constexpr uint32_t CLOCK_AXI_TARG7_FN_MOD = 0x1;  // AXI SRAM read issuing capability overridden
constexpr uint32_t CLOCK_SYSCFG_EN = 1u << 1;     // RCC_C1_APB4ENR / APB4LPENR
// The supply bits of PWR_CR3 take only the first write after power-on, so that write, the low
// byte of the final value, already selects the LDO: LDOEN with SCUEN, BYPASS clear.
constexpr uint32_t CLOCK_PWR_CR3_FIRST = 0x06;
constexpr uint32_t CLOCK_PWR_CR1 = 0xF000C000;  // SVOS = 0b11
constexpr uint32_t CLOCK_PWR_CR2 = 0x1;         // backup regulator on
constexpr uint32_t CLOCK_PWR_CR3 = 0x01000006;  // USB33DEN, LDO supply
constexpr uint32_t CLOCK_PWR_CPUCR = 0x0;
constexpr uint32_t CLOCK_PWR_D3CR = 0xC000;  // VOS = 0b11
constexpr uint32_t CLOCK_RCC_HSICFGR = 0x40000000;
constexpr uint32_t CLOCK_RCC_PLLCFGR_RESET = 0x01FF0000;
// System clock still HSI; RTCPRE 8, TIMPRE 1, MCO1 = HSE / 4, MCO2 = SYSCLK / 4 (no pin).
constexpr uint32_t CLOCK_RCC_CFGR = 0x08908800;
// PLL sources HSE: M1 = 3, M2 = 3, M3 = 6 (references 8, 8 and 4 MHz).
constexpr uint32_t CLOCK_RCC_PLLCKSELR = 0x00603032;
// Without the crystal, HSI (64 MHz): M1 = 8, M2 = 8, M3 = 16 give the same references, so the
// dividers below give the same outputs from either.
constexpr uint32_t CLOCK_RCC_PLLCKSELR_HSI = 0x01008080;
constexpr uint32_t CLOCK_RCC_PLL1DIVR = 0x01090263;  // N 100, P 2, Q 10, R 2: 400 MHz
constexpr uint32_t CLOCK_RCC_PLL2DIVR = 0x0205044A;  // N 75, P 3, Q 6, R 3: Q = 100 MHz
constexpr uint32_t CLOCK_RCC_PLL3DIVR = 0x08050E47;  // N 72, P 8 (off), Q 6, R 9
constexpr uint32_t CLOCK_RCC_PLLFRACR = 0x0;
// Integer mode, input ranges and VCO ranges, every output but PLL3 P enabled.
constexpr uint32_t CLOCK_RCC_PLLCFGR = 0x01BF0BDD;
constexpr uint32_t CLOCK_RCC_D1CFGR = 0x48;   // core / 1, AHB / 2, APB3 / 2
constexpr uint32_t CLOCK_RCC_D2CFGR = 0x440;  // APB1 / 2, APB2 / 2
constexpr uint32_t CLOCK_RCC_D3CFGR = 0x40;   // APB4 / 2
constexpr uint32_t CLOCK_RCC_D1CCIPR = 0x20000020;
constexpr uint32_t CLOCK_RCC_D2CCIP1R = 0x10010000;
constexpr uint32_t CLOCK_RCC_D2CCIP2R = 0x00E01009;  // USART234578SEL = PLL2 Q, RNGSEL = HSI48
constexpr uint32_t CLOCK_RCC_D3CCIPR = 0x10010100;
// RM0433's table of flash wait states and programming delay, VOS1 row for an AXI clock above
// 185 MHz up to 210 MHz: 2 wait states, WRHIGHFREQ 0b10.
constexpr uint32_t CLOCK_FLASH_ACR = 0x22;
constexpr uint32_t CLOCK_SW_HSI = 0;
constexpr uint32_t CLOCK_SW_PLL1 = 3;
constexpr uint32_t CLOCK_SRAM123_EN = (1u << 29) | (1u << 30) | (1u << 31);  // RCC_C1_AHB2ENR

// TIM5 runs at 200 MHz; the prescaler gives the 1 MHz system time.
constexpr uint32_t CLOCK_TIM5_HZ = 200000000;

// Interrupt priorities (0 highest, 15 lowest; four bits, all preemption).
constexpr uint32_t IRQ_PRIORITY_SVCALL = 2;
constexpr uint32_t IRQ_PRIORITY_PENDSV = 3;
// The kernel lock masks this priority and every lower one: BASEPRI = 3 << 4.
constexpr uint32_t IRQ_PRIORITY_KERNEL_LOCK = 3;
constexpr uint32_t IRQ_PRIORITY_EXTI = 6;
constexpr uint32_t IRQ_PRIORITY_TIM5 = 7;
constexpr uint32_t IRQ_PRIORITY_MDMA = 9;
constexpr uint32_t IRQ_PRIORITY_UART7 = 12;
constexpr uint32_t IRQ_PRIORITY_UART8 = 12;
