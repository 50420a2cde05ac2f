// Register addresses and bits of the STM32H743 and the Cortex-M7 that this system touches,
// named as in the reference manual (RM0433) and the ARMv7-M architecture.
#pragma once

#include <cstdint>

// Flash array
constexpr uint32_t FLASH_ARRAY_BASE = 0x08000000;
constexpr uint32_t FLASH_ARRAY_SIZE = 0x00200000;
constexpr uint32_t FLASH_BANK2_BASE = 0x08100000;
constexpr uint32_t FLASH_BANK_SIZE = 0x00100000;
constexpr uint32_t FLASH_SECTOR_SIZE = 0x00020000;

// Embedded flash controller; every bank-2 register sits 0x100 above its bank-1 twin.
constexpr uint32_t FLASH_R_BASE = 0x52002000;
constexpr uint32_t FLASH_BANK2_OFFSET = 0x100;
constexpr uint32_t FLASH_ACR = FLASH_R_BASE + 0x000;
constexpr uint32_t FLASH_KEYR1 = FLASH_R_BASE + 0x004;
constexpr uint32_t FLASH_CR1 = FLASH_R_BASE + 0x00C;
constexpr uint32_t FLASH_SR1 = FLASH_R_BASE + 0x010;
constexpr uint32_t FLASH_CCR1 = FLASH_R_BASE + 0x014;
constexpr uint32_t FLASH_KEYR2 = FLASH_KEYR1 + FLASH_BANK2_OFFSET;
constexpr uint32_t FLASH_CR2 = FLASH_CR1 + FLASH_BANK2_OFFSET;
constexpr uint32_t FLASH_SR2 = FLASH_SR1 + FLASH_BANK2_OFFSET;
constexpr uint32_t FLASH_CCR2 = FLASH_CCR1 + FLASH_BANK2_OFFSET;
constexpr uint32_t FLASH_ECC_FA1R = FLASH_R_BASE + 0x060;
constexpr uint32_t FLASH_ECC_FA2R = FLASH_ECC_FA1R + FLASH_BANK2_OFFSET;

constexpr uint32_t FLASH_KEY1 = 0x45670123;
constexpr uint32_t FLASH_KEY2 = 0xCDEF89AB;

constexpr uint32_t FLASH_ACR_LATENCY_Msk = 0xFu << 0;
constexpr uint32_t FLASH_ACR_WRHIGHFREQ_Pos = 4;
constexpr uint32_t FLASH_ACR_WRHIGHFREQ_Msk = 0x3u << FLASH_ACR_WRHIGHFREQ_Pos;

constexpr uint32_t FLASH_CR_LOCK = 1u << 0;
constexpr uint32_t FLASH_CR_PG = 1u << 1;
constexpr uint32_t FLASH_CR_SER = 1u << 2;
constexpr uint32_t FLASH_CR_PSIZE_Pos = 4;
constexpr uint32_t FLASH_CR_PSIZE_Msk = 0x3u << FLASH_CR_PSIZE_Pos;
constexpr uint32_t FLASH_CR_FW = 1u << 6;
constexpr uint32_t FLASH_CR_START = 1u << 7;
constexpr uint32_t FLASH_CR_SNB_Pos = 8;
constexpr uint32_t FLASH_CR_SNB_Msk = 0x7u << FLASH_CR_SNB_Pos;

constexpr uint32_t FLASH_SR_BSY = 1u << 0;
constexpr uint32_t FLASH_SR_WBNE = 1u << 1;
constexpr uint32_t FLASH_SR_QW = 1u << 2;
constexpr uint32_t FLASH_SR_SNECCERR = 1u << 25;
constexpr uint32_t FLASH_SR_DBECCERR = 1u << 26;
constexpr uint32_t FLASH_CCR_CLR_SNECCERR = 1u << 25;
constexpr uint32_t FLASH_CCR_CLR_DBECCERR = 1u << 26;

// Reset and clock control
constexpr uint32_t RCC_BASE = 0x58024400;
constexpr uint32_t RCC_CR = RCC_BASE + 0x000;
constexpr uint32_t RCC_HSICFGR = RCC_BASE + 0x004;
constexpr uint32_t RCC_CFGR = RCC_BASE + 0x010;
constexpr uint32_t RCC_D1CFGR = RCC_BASE + 0x018;
constexpr uint32_t RCC_D2CFGR = RCC_BASE + 0x01C;
constexpr uint32_t RCC_D3CFGR = RCC_BASE + 0x020;
constexpr uint32_t RCC_PLLCKSELR = RCC_BASE + 0x028;
constexpr uint32_t RCC_PLLCFGR = RCC_BASE + 0x02C;
constexpr uint32_t RCC_PLL1DIVR = RCC_BASE + 0x030;
constexpr uint32_t RCC_PLL1FRACR = RCC_BASE + 0x034;
constexpr uint32_t RCC_PLL2DIVR = RCC_BASE + 0x038;
constexpr uint32_t RCC_PLL2FRACR = RCC_BASE + 0x03C;
constexpr uint32_t RCC_PLL3DIVR = RCC_BASE + 0x040;
constexpr uint32_t RCC_PLL3FRACR = RCC_BASE + 0x044;
constexpr uint32_t RCC_D1CCIPR = RCC_BASE + 0x04C;
constexpr uint32_t RCC_D2CCIP1R = RCC_BASE + 0x050;
constexpr uint32_t RCC_D2CCIP2R = RCC_BASE + 0x054;
constexpr uint32_t RCC_D3CCIPR = RCC_BASE + 0x058;
constexpr uint32_t RCC_BDCR = RCC_BASE + 0x070;
constexpr uint32_t RCC_CSR = RCC_BASE + 0x074;
constexpr uint32_t RCC_AHB3RSTR = RCC_BASE + 0x07C;
constexpr uint32_t RCC_AHB1RSTR = RCC_BASE + 0x080;
constexpr uint32_t RCC_AHB2RSTR = RCC_BASE + 0x084;
constexpr uint32_t RCC_AHB4RSTR = RCC_BASE + 0x088;
constexpr uint32_t RCC_APB3RSTR = RCC_BASE + 0x08C;
constexpr uint32_t RCC_APB1LRSTR = RCC_BASE + 0x090;
constexpr uint32_t RCC_APB1HRSTR = RCC_BASE + 0x094;
constexpr uint32_t RCC_APB2RSTR = RCC_BASE + 0x098;
constexpr uint32_t RCC_APB4RSTR = RCC_BASE + 0x09C;
constexpr uint32_t RCC_RSR = RCC_BASE + 0x0D0;
constexpr uint32_t RCC_C1_RSR = RCC_BASE + 0x130;
constexpr uint32_t RCC_C1_AHB3ENR = RCC_BASE + 0x134;
constexpr uint32_t RCC_C1_AHB1ENR = RCC_BASE + 0x138;
constexpr uint32_t RCC_C1_AHB2ENR = RCC_BASE + 0x13C;
constexpr uint32_t RCC_C1_AHB4ENR = RCC_BASE + 0x140;
constexpr uint32_t RCC_AHB4ENR = RCC_BASE + 0x0E0;  // the same enables as RCC_C1_AHB4ENR
constexpr uint32_t RCC_C1_APB3ENR = RCC_BASE + 0x144;
constexpr uint32_t RCC_C1_APB1LENR = RCC_BASE + 0x148;
constexpr uint32_t RCC_C1_APB1HENR = RCC_BASE + 0x14C;
constexpr uint32_t RCC_C1_APB2ENR = RCC_BASE + 0x150;
constexpr uint32_t RCC_C1_APB4ENR = RCC_BASE + 0x154;
constexpr uint32_t RCC_C1_AHB3LPENR = RCC_BASE + 0x15C;
constexpr uint32_t RCC_C1_AHB1LPENR = RCC_BASE + 0x160;
constexpr uint32_t RCC_C1_AHB2LPENR = RCC_BASE + 0x164;
constexpr uint32_t RCC_C1_AHB4LPENR = RCC_BASE + 0x168;
constexpr uint32_t RCC_C1_APB3LPENR = RCC_BASE + 0x16C;
constexpr uint32_t RCC_C1_APB1LLPENR = RCC_BASE + 0x170;
constexpr uint32_t RCC_C1_APB1HLPENR = RCC_BASE + 0x174;
constexpr uint32_t RCC_C1_APB2LPENR = RCC_BASE + 0x178;
constexpr uint32_t RCC_C1_APB4LPENR = RCC_BASE + 0x17C;

constexpr uint32_t RCC_CR_HSION = 1u << 0;
constexpr uint32_t RCC_CR_HSIRDY = 1u << 2;
constexpr uint32_t RCC_CR_HSI48ON = 1u << 12;
constexpr uint32_t RCC_CR_HSI48RDY = 1u << 13;
constexpr uint32_t RCC_CR_HSEON = 1u << 16;
constexpr uint32_t RCC_CR_HSERDY = 1u << 17;
constexpr uint32_t RCC_CR_HSEBYP = 1u << 18;
constexpr uint32_t RCC_CR_PLL1ON = 1u << 24;
constexpr uint32_t RCC_CR_PLL1RDY = 1u << 25;
constexpr uint32_t RCC_CR_PLL2ON = 1u << 26;
constexpr uint32_t RCC_CR_PLL2RDY = 1u << 27;
constexpr uint32_t RCC_CR_PLL3ON = 1u << 28;
constexpr uint32_t RCC_CR_PLL3RDY = 1u << 29;
constexpr uint32_t RCC_CFGR_SW_Msk = 0x7u << 0;
constexpr uint32_t RCC_CFGR_SWS_Pos = 3;
constexpr uint32_t RCC_CFGR_SWS_Msk = 0x7u << RCC_CFGR_SWS_Pos;
constexpr uint32_t RCC_BDCR_RTCSEL_Msk = 0x3u << 8;
constexpr uint32_t RCC_BDCR_RTCEN = 1u << 15;
constexpr uint32_t RCC_BDCR_BDRST = 1u << 16;
constexpr uint32_t RCC_RSR_RMVF = 1u << 16;
constexpr uint32_t RCC_RSR_BORRSTF = 1u << 21;
constexpr uint32_t RCC_RSR_PINRSTF = 1u << 22;
constexpr uint32_t RCC_RSR_PORRSTF = 1u << 23;
constexpr uint32_t RCC_RSR_SFTRSTF = 1u << 24;
constexpr uint32_t RCC_RSR_IWDG1RSTF = 1u << 26;
constexpr uint32_t RCC_RSR_WWDG1RSTF = 1u << 28;
constexpr uint32_t RCC_APB1LENR_TIM5EN = 1u << 3;
constexpr uint32_t RCC_APB1LENR_UART7EN = 1u << 30;
constexpr uint32_t RCC_APB1LENR_UART8EN = 1u << 31;

// Power control
constexpr uint32_t PWR_BASE = 0x58024800;
constexpr uint32_t PWR_CR1 = PWR_BASE + 0x000;
constexpr uint32_t PWR_CSR1 = PWR_BASE + 0x004;
constexpr uint32_t PWR_CR2 = PWR_BASE + 0x008;
constexpr uint32_t PWR_CR3 = PWR_BASE + 0x00C;
constexpr uint32_t PWR_CPUCR = PWR_BASE + 0x010;
constexpr uint32_t PWR_D3CR = PWR_BASE + 0x018;
constexpr uint32_t PWR_CR1_DBP = 1u << 8;
constexpr uint32_t PWR_CSR1_ACTVOSRDY = 1u << 13;
constexpr uint32_t PWR_D3CR_VOSRDY = 1u << 13;

// GPIO ports A to K, 0x400 apart
constexpr uint32_t GPIOA_BASE = 0x58020000;
constexpr uint32_t GPIO_PORT_STRIDE = 0x400;
constexpr uint32_t GPIO_PORT_COUNT = 11;
constexpr uint32_t GPIOD_BASE = GPIOA_BASE + 3 * GPIO_PORT_STRIDE;
constexpr uint32_t GPIOE_BASE = GPIOA_BASE + 4 * GPIO_PORT_STRIDE;
constexpr uint32_t GPIO_MODER = 0x00;
constexpr uint32_t GPIO_OTYPER = 0x04;
constexpr uint32_t GPIO_OSPEEDR = 0x08;
constexpr uint32_t GPIO_PUPDR = 0x0C;
constexpr uint32_t GPIO_IDR = 0x10;
constexpr uint32_t GPIO_ODR = 0x14;
constexpr uint32_t GPIO_BSRR = 0x18;
constexpr uint32_t GPIO_LCKR = 0x1C;
constexpr uint32_t GPIO_AFRL = 0x20;
constexpr uint32_t GPIO_AFRH = 0x24;
constexpr uint32_t GPIOD_ODR = GPIOD_BASE + GPIO_ODR;
constexpr uint32_t GPIOD_BSRR = GPIOD_BASE + GPIO_BSRR;

// UART7 / UART8
constexpr uint32_t UART7_BASE = 0x40007800;
constexpr uint32_t UART8_BASE = 0x40007C00;
constexpr uint32_t USART_CR1 = 0x00;
constexpr uint32_t USART_CR2 = 0x04;
constexpr uint32_t USART_CR3 = 0x08;
constexpr uint32_t USART_BRR = 0x0C;
constexpr uint32_t USART_RQR = 0x18;
constexpr uint32_t USART_ISR = 0x1C;
constexpr uint32_t USART_ICR = 0x20;
constexpr uint32_t USART_RDR = 0x24;
constexpr uint32_t USART_TDR = 0x28;
constexpr uint32_t USART_PRESC = 0x2C;
constexpr uint32_t USART_ISR_PE = 1u << 0;
constexpr uint32_t USART_ISR_FE = 1u << 1;
constexpr uint32_t USART_ISR_NE = 1u << 2;
constexpr uint32_t USART_ISR_ORE = 1u << 3;
constexpr uint32_t USART_ISR_IDLE = 1u << 4;
constexpr uint32_t USART_ISR_RXNE = 1u << 5;
constexpr uint32_t USART_ISR_TC = 1u << 6;
constexpr uint32_t USART_ISR_TXE = 1u << 7;
constexpr uint32_t USART_ISR_LBDF = 1u << 8;
constexpr uint32_t USART_CR1_UE = 1u << 0;
constexpr uint32_t USART_CR1_RE = 1u << 2;
constexpr uint32_t USART_CR1_TE = 1u << 3;
constexpr uint32_t USART_CR1_IDLEIE = 1u << 4;
constexpr uint32_t USART_CR1_RXNEIE = 1u << 5;
constexpr uint32_t USART_CR1_TCIE = 1u << 6;
constexpr uint32_t USART_CR1_TXEIE = 1u << 7;
constexpr uint32_t USART_CR1_PEIE = 1u << 8;
constexpr uint32_t USART_CR1_OVER8 = 1u << 15;
constexpr uint32_t USART_CR1_FIFOEN = 1u << 29;

// TIM5
constexpr uint32_t TIM5_BASE = 0x40000C00;
constexpr uint32_t TIM_CR1 = 0x00;
constexpr uint32_t TIM_CR2 = 0x04;
constexpr uint32_t TIM_DIER = 0x0C;
constexpr uint32_t TIM_SR = 0x10;
constexpr uint32_t TIM_EGR = 0x14;
constexpr uint32_t TIM_CCMR1 = 0x18;
constexpr uint32_t TIM_CNT = 0x24;
constexpr uint32_t TIM_PSC = 0x28;
constexpr uint32_t TIM_ARR = 0x2C;
constexpr uint32_t TIM_CCR1 = 0x34;
constexpr uint32_t TIM_SR_UIF = 1u << 0;
constexpr uint32_t TIM_SR_CC1IF = 1u << 1;
constexpr uint32_t TIM_DIER_CC1IE = 1u << 1;
constexpr uint32_t TIM_EGR_UG = 1u << 0;
constexpr uint32_t TIM_EGR_CC1G = 1u << 1;  // software compare-1 event: sets CC1IF
constexpr uint32_t TIM_CR1_CEN = 1u << 0;
constexpr uint32_t TIM5_CR1 = TIM5_BASE + TIM_CR1;
constexpr uint32_t TIM5_CR2 = TIM5_BASE + TIM_CR2;
constexpr uint32_t TIM5_DIER = TIM5_BASE + TIM_DIER;
constexpr uint32_t TIM5_SR = TIM5_BASE + TIM_SR;
constexpr uint32_t TIM5_EGR = TIM5_BASE + TIM_EGR;
constexpr uint32_t TIM5_CCMR1 = TIM5_BASE + TIM_CCMR1;
constexpr uint32_t TIM5_CNT = TIM5_BASE + TIM_CNT;
constexpr uint32_t TIM5_PSC = TIM5_BASE + TIM_PSC;
constexpr uint32_t TIM5_ARR = TIM5_BASE + TIM_ARR;
constexpr uint32_t TIM5_CCR1 = TIM5_BASE + TIM_CCR1;

// RTC backup registers
constexpr uint32_t RTC_BASE = 0x58004000;
constexpr uint32_t RTC_BKP0R = RTC_BASE + 0x50;
constexpr uint32_t RTC_BKP_COUNT = 32;

// Independent watchdog 1
constexpr uint32_t IWDG1_BASE = 0x58004800;
constexpr uint32_t IWDG_KR = 0x00;
constexpr uint32_t IWDG_PR = 0x04;
constexpr uint32_t IWDG_RLR = 0x08;
constexpr uint32_t IWDG_SR = 0x0C;
constexpr uint32_t IWDG_WINR = 0x10;

// Random-number generator
constexpr uint32_t RNG_BASE = 0x48021800;
constexpr uint32_t RNG_CR = RNG_BASE + 0x00;
constexpr uint32_t RNG_SR = RNG_BASE + 0x04;
constexpr uint32_t RNG_DR = RNG_BASE + 0x08;
constexpr uint32_t RNG_CR_RNGEN = 1u << 2;
constexpr uint32_t RNG_CR_IE = 1u << 3;

// CRC calculation unit, on AHB4
constexpr uint32_t CRC_BASE = 0x58024C00;
constexpr uint32_t CRC_DR = CRC_BASE + 0x00;
constexpr uint32_t CRC_IDR = CRC_BASE + 0x04;
constexpr uint32_t CRC_CR = CRC_BASE + 0x08;
constexpr uint32_t CRC_INIT = CRC_BASE + 0x10;
constexpr uint32_t CRC_POL = CRC_BASE + 0x14;
constexpr uint32_t CRC_CR_RESET = 1u << 0;
constexpr uint32_t CRC_CR_POLYSIZE_Pos = 3;
constexpr uint32_t CRC_CR_POLYSIZE_Msk = 0x3u << CRC_CR_POLYSIZE_Pos;  // 0: 32, 1: 16, 2: 8, 3: 7
constexpr uint32_t CRC_CR_REV_IN_Pos = 5;
constexpr uint32_t CRC_CR_REV_IN_Msk = 0x3u
                                       << CRC_CR_REV_IN_Pos;  // 0: none, 1: byte, 2: half, 3: word
constexpr uint32_t CRC_CR_REV_OUT = 1u << 7;
constexpr uint32_t RCC_AHB4ENR_CRCEN = 1u << 19;

constexpr uint32_t SYSCFG_BASE = 0x58000400;

// Extended interrupt controller, core 1
constexpr uint32_t EXTI_C1PR1 = 0x58000088;  // pending bits of lines 0..31 (write 1 clears)

// Debug unit
constexpr uint32_t DBGMCU_BASE = 0x5C001000;
constexpr uint32_t DBGMCU_IDC = DBGMCU_BASE + 0x00;
constexpr uint32_t DBGMCU_APB1LFZ1 = DBGMCU_BASE + 0x3C;
constexpr uint32_t DBGMCU_APB1LFZ1_TIM5 = 1u << 3;  // TIM5 halts while the core is halted

// Unique device identifier: three words
constexpr uint32_t UID_BASE = 0x1FF1E800;

// AXI interconnect, target 7 (AXI SRAM) read issuing
constexpr uint32_t AXI_TARG7_FN_MOD = 0x51008108;

// Cortex-M7 system control space
constexpr uint32_t NVIC_ISER0 = 0xE000E100;
constexpr uint32_t NVIC_ICER0 = 0xE000E180;
constexpr uint32_t NVIC_ISPR0 = 0xE000E200;
constexpr uint32_t NVIC_ICPR0 = 0xE000E280;
constexpr uint32_t NVIC_IABR0 = 0xE000E300;
constexpr uint32_t NVIC_IPR0 = 0xE000E400;
constexpr uint32_t SCB_ICSR = 0xE000ED04;
constexpr uint32_t SCB_VTOR = 0xE000ED08;
constexpr uint32_t SCB_AIRCR = 0xE000ED0C;
constexpr uint32_t SCB_CCR = 0xE000ED14;
constexpr uint32_t SCB_SHPR1 = 0xE000ED18;
constexpr uint32_t SCB_SHPR2 = 0xE000ED1C;
constexpr uint32_t SCB_SHPR3 = 0xE000ED20;
constexpr uint32_t SCB_CCSIDR = 0xE000ED80;
constexpr uint32_t SCB_CSSELR = 0xE000ED84;
constexpr uint32_t SCB_CPACR = 0xE000ED88;
constexpr uint32_t MPU_TYPE = 0xE000ED90;
constexpr uint32_t MPU_CTRL = 0xE000ED94;
constexpr uint32_t MPU_RNR = 0xE000ED98;
constexpr uint32_t MPU_RBAR = 0xE000ED9C;
constexpr uint32_t MPU_RASR = 0xE000EDA0;
constexpr uint32_t MPU_CTRL_ENABLE = 1u << 0;
constexpr uint32_t MPU_CTRL_HFNMIENA = 1u << 1;
constexpr uint32_t MPU_CTRL_PRIVDEFENA = 1u << 2;
constexpr uint32_t MPU_RBAR_ADDR_Msk = 0xFFFFFFE0;
constexpr uint32_t MPU_RASR_ENABLE = 1u << 0;
constexpr uint32_t MPU_RASR_SIZE_Pos = 1;
constexpr uint32_t MPU_RASR_SIZE_Msk = 0x1Fu << MPU_RASR_SIZE_Pos;
constexpr uint32_t MPU_RASR_SRD_Pos = 8;
constexpr uint32_t MPU_RASR_SRD_Msk = 0xFFu << MPU_RASR_SRD_Pos;
constexpr uint32_t MPU_RASR_AP_Pos = 24;
constexpr uint32_t MPU_RASR_AP_Msk = 0x7u << MPU_RASR_AP_Pos;
constexpr uint32_t MPU_RASR_XN = 1u << 28;
constexpr uint32_t FPU_FPCCR = 0xE000EF34;
constexpr uint32_t FPU_FPCAR = 0xE000EF38;
constexpr uint32_t FPU_FPDSCR = 0xE000EF3C;
constexpr uint32_t SCB_ICIALLU = 0xE000EF50;
constexpr uint32_t SCB_ICIMVAU = 0xE000EF58;
constexpr uint32_t SCB_DCIMVAC = 0xE000EF5C;
constexpr uint32_t SCB_DCISW = 0xE000EF60;
constexpr uint32_t SCB_DCCMVAU = 0xE000EF64;
constexpr uint32_t SCB_DCCMVAC = 0xE000EF68;
constexpr uint32_t SCB_DCCSW = 0xE000EF6C;
constexpr uint32_t SCB_DCCIMVAC = 0xE000EF70;
constexpr uint32_t SCB_DCCISW = 0xE000EF74;
constexpr uint32_t SCB_BPIALL = 0xE000EF78;
constexpr uint32_t SCB_ITCMCR = 0xE000EF90;
constexpr uint32_t SCB_DTCMCR = 0xE000EF94;

// SysTick, the core's system timer (ARMv7-M B3.3)
constexpr uint32_t SYST_CSR = 0xE000E010;
constexpr uint32_t SYST_RVR = 0xE000E014;
constexpr uint32_t SYST_CVR = 0xE000E018;
constexpr uint32_t SYST_CALIB = 0xE000E01C;
constexpr uint32_t SYST_CSR_ENABLE = 1u << 0;
constexpr uint32_t SYST_CSR_TICKINT = 1u << 1;
constexpr uint32_t SYST_CSR_CLKSOURCE = 1u << 2;  // 1: the processor clock; 0: the reference
constexpr uint32_t SYST_CSR_COUNTFLAG = 1u << 16;
constexpr uint32_t SYST_COUNT_MASK = 0x00FFFFFF;  // RVR's RELOAD, CVR's CURRENT, CALIB's TENMS
constexpr uint32_t SYST_CALIB_NOREF = 1u << 31;
constexpr uint32_t SYST_CALIB_SKEW = 1u << 30;

constexpr uint32_t SCB_AIRCR_VECTKEY = 0x05FAu << 16;
constexpr uint32_t SCB_AIRCR_SYSRESETREQ = 1u << 2;
constexpr uint32_t SCB_AIRCR_PRIGROUP_Pos = 8;
constexpr uint32_t SCB_CCR_NONBASETHRDENA = 1u << 0;
constexpr uint32_t SCB_CCR_USERSETMPEND = 1u << 1;
constexpr uint32_t SCB_CCR_UNALIGN_TRP = 1u << 3;
constexpr uint32_t SCB_CCR_DIV_0_TRP = 1u << 4;
constexpr uint32_t SCB_CCR_BFHFNMIGN = 1u << 8;
constexpr uint32_t SCB_CCR_DC = 1u << 16;
constexpr uint32_t SCB_CCR_IC = 1u << 17;

constexpr uint32_t FPCCR_ASPEN_LSPEN = 0xC0000000;     // automatic, lazy FP context saving
constexpr uint32_t CPACR_CP10_CP11_FULL = 0x00F00000;  // full FPU access: coprocessors 10, 11

// The floating-point context registers (ARMv7-M B3.2.20 to B3.2.23).
constexpr uint32_t CPACR_CP10_Pos = 20;  // CP10's access field; CP11's (bits 23:22) must match it
constexpr uint32_t CPACR_CP10_Msk = 0x3u << CPACR_CP10_Pos;
constexpr uint32_t CPACR_PRIVILEGED = 0x1;  // a field's value: privileged access only
constexpr uint32_t CPACR_FULL = 0x3;        // a field's value: full access
constexpr uint32_t FPCCR_LSPACT = 1u << 0;
constexpr uint32_t FPCCR_USER = 1u << 1;
constexpr uint32_t FPCCR_THREAD = 1u << 3;
constexpr uint32_t FPCCR_HFRDY = 1u << 4;
constexpr uint32_t FPCCR_MMRDY = 1u << 5;
constexpr uint32_t FPCCR_BFRDY = 1u << 6;
constexpr uint32_t FPCCR_MONRDY = 1u << 8;
constexpr uint32_t FPCCR_LSPEN = 1u << 30;
constexpr uint32_t FPCCR_ASPEN = 1u << 31;
constexpr uint32_t FPCCR_BITS = FPCCR_ASPEN | FPCCR_LSPEN | FPCCR_MONRDY | FPCCR_BFRDY |
                                FPCCR_MMRDY | FPCCR_HFRDY | FPCCR_THREAD | FPCCR_USER |
                                FPCCR_LSPACT;  // bits 2, 7 and 29:9 are reserved
constexpr uint32_t FPCAR_ADDRESS = 0xFFFFFFF8;
constexpr uint32_t FPSCR_DEFAULTS = 0x07C00000;  // AHP, DN, FZ, RMode: what FPDSCR holds

// Cache geometry (CCSIDR) and the by-set/way operations' operand: a 32-byte line and four ways.
constexpr uint32_t CCSIDR_SETS_Pos = 13;
constexpr uint32_t CCSIDR_SETS_Msk = 0x7FFF;
constexpr uint32_t CCSIDR_WAYS_Pos = 3;
constexpr uint32_t CCSIDR_WAYS_Msk = 0x3FF;
constexpr uint32_t SCB_DCISW_SET_Pos = 5;
constexpr uint32_t SCB_DCISW_SET_Msk = 0x1FFu << SCB_DCISW_SET_Pos;
constexpr uint32_t SCB_DCISW_WAY_Pos = 30;

// Fault status, the software trigger and the system control space itself
constexpr uint32_t SCB_SHCSR = 0xE000ED24;
constexpr uint32_t SCB_CFSR = 0xE000ED28;
constexpr uint32_t SCB_HFSR = 0xE000ED2C;
constexpr uint32_t SCB_DFSR = 0xE000ED30;
constexpr uint32_t SCB_MMFAR = 0xE000ED34;
constexpr uint32_t SCB_BFAR = 0xE000ED38;
constexpr uint32_t SCB_AFSR = 0xE000ED3C;
constexpr uint32_t NVIC_STIR = 0xE000EF00;
constexpr uint32_t SCS_BASE = 0xE000E000;
constexpr uint32_t SCS_SIZE = 0x1000;

constexpr uint32_t ICSR_NMIPENDSET = 1u << 31;
constexpr uint32_t ICSR_PENDSVSET = 1u << 28;
constexpr uint32_t ICSR_PENDSVCLR = 1u << 27;
constexpr uint32_t ICSR_PENDSTSET = 1u << 26;
constexpr uint32_t ICSR_PENDSTCLR = 1u << 25;
constexpr uint32_t ICSR_ISRPENDING = 1u << 22;
constexpr uint32_t ICSR_RETTOBASE = 1u << 11;
constexpr uint32_t SHCSR_ENABLES = 0x00070000;  // MEMFAULTENA, BUSFAULTENA, USGFAULTENA
constexpr uint32_t SHCSR_MEMFAULTACT = 1u << 0;
constexpr uint32_t SHCSR_BUSFAULTACT = 1u << 1;
constexpr uint32_t SHCSR_USGFAULTACT = 1u << 3;
constexpr uint32_t SHCSR_SVCALLACT = 1u << 7;
constexpr uint32_t SHCSR_PENDSVACT = 1u << 10;
constexpr uint32_t SHCSR_SYSTICKACT = 1u << 11;
constexpr uint32_t SHCSR_USGFAULTPENDED = 1u << 12;
constexpr uint32_t SHCSR_MEMFAULTPENDED = 1u << 13;
constexpr uint32_t SHCSR_BUSFAULTPENDED = 1u << 14;
constexpr uint32_t SHCSR_SVCALLPENDED = 1u << 15;
constexpr uint32_t CFSR_IACCVIOL = 1u << 0;
constexpr uint32_t CFSR_DACCVIOL = 1u << 1;
constexpr uint32_t CFSR_MUNSTKERR = 1u << 3;
constexpr uint32_t CFSR_MSTKERR = 1u << 4;
constexpr uint32_t CFSR_MMARVALID = 1u << 7;
constexpr uint32_t CFSR_IBUSERR = 1u << 8;
constexpr uint32_t CFSR_PRECISERR = 1u << 9;
constexpr uint32_t CFSR_IMPRECISERR = 1u << 10;
constexpr uint32_t CFSR_UNSTKERR = 1u << 11;
constexpr uint32_t CFSR_STKERR = 1u << 12;
constexpr uint32_t CFSR_LSPERR = 1u << 13;
constexpr uint32_t CFSR_BFARVALID = 1u << 15;
constexpr uint32_t CFSR_UNDEFINSTR = 1u << 16;
constexpr uint32_t CFSR_INVSTATE = 1u << 17;
constexpr uint32_t CFSR_INVPC = 1u << 18;
constexpr uint32_t CFSR_NOCP = 1u << 19;
constexpr uint32_t CFSR_UNALIGNED = 1u << 24;
constexpr uint32_t CFSR_DIVBYZERO = 1u << 25;
constexpr uint32_t HFSR_VECTTBL = 1u << 1;
constexpr uint32_t HFSR_FORCED = 1u << 30;
constexpr uint32_t HFSR_DEBUGEVT = 1u << 31;

constexpr uint32_t CONTROL_NPRIV = 1u << 0;
constexpr uint32_t CONTROL_SPSEL = 1u << 1;
constexpr uint32_t CONTROL_FPCA = 1u << 2;
constexpr uint32_t CONTROL_V7M = 0x7;  // nPRIV, SPSEL, FPCA: the ARMv7-M bits
constexpr uint32_t XPSR_T = 1u << 24;
constexpr uint32_t XPSR_SPALIGN = 1u << 9;
constexpr uint32_t XPSR_KEPT = 0xFE0FFC00;  // flags, IT/ICI, GE: what a frame carries back
