// System control space registers of the ARMv7-M architecture (DDI 0403E, B3.2), by address.
#pragma once

#include <stdint.h>

#define REG32(addr) (*(volatile uint32_t*)(addr))

#define SYST_CSR REG32(0xE000E010u)
#define SYST_RVR REG32(0xE000E014u)
#define SYST_CVR REG32(0xE000E018u)
#define SYST_CALIB REG32(0xE000E01Cu)
#define NVIC_ISER(n) REG32(0xE000E100u + 4u * (n))
#define NVIC_ICER(n) REG32(0xE000E180u + 4u * (n))
#define NVIC_ISPR(n) REG32(0xE000E200u + 4u * (n))
#define NVIC_ICPR(n) REG32(0xE000E280u + 4u * (n))
#define NVIC_IABR(n) REG32(0xE000E300u + 4u * (n))
#define NVIC_IPR(n) (*(volatile uint8_t*)(0xE000E400u + (n)))
#define CPUID REG32(0xE000ED00u)
#define ICSR REG32(0xE000ED04u)
#define VTOR REG32(0xE000ED08u)
#define CCR REG32(0xE000ED14u)
#define SHPR(n) (*(volatile uint8_t*)(0xE000ED18u + (n)-4u))
#define SHCSR REG32(0xE000ED24u)
#define CFSR REG32(0xE000ED28u)
#define HFSR REG32(0xE000ED2Cu)
#define DFSR REG32(0xE000ED30u)
#define MMFAR REG32(0xE000ED34u)
#define BFAR REG32(0xE000ED38u)
#define CPACR REG32(0xE000ED88u)
#define MPU_CTRL REG32(0xE000ED94u)
#define STIR REG32(0xE000EF00u)
#define FPCCR REG32(0xE000EF34u)
#define FPCAR REG32(0xE000EF38u)
#define FPDSCR REG32(0xE000EF3Cu)
#define MVFR0 REG32(0xE000EF40u)
#define MVFR1 REG32(0xE000EF44u)
#define MVFR2 REG32(0xE000EF48u)

#define ICSR_PENDSVSET (1u << 28)
#define ICSR_PENDSTSET (1u << 26)
#define CCR_UNALIGN_TRP (1u << 3)
#define CCR_DIV_0_TRP (1u << 4)
#define SHCSR_MEMFAULTENA (1u << 16)
#define SHCSR_BUSFAULTENA (1u << 17)
#define SHCSR_USGFAULTENA (1u << 18)
#define CPACR_CP10_CP11 (0xFu << 20)
#define CFSR_MMARVALID (1u << 7)
#define CFSR_BFARVALID (1u << 15)
#define FPCCR_ASPEN (1u << 31)
#define FPCCR_LSPEN (1u << 30)

// Exception numbers (B1.5.2).
#define EXC_HARDFAULT 3u
#define EXC_USAGEFAULT 6u
#define EXC_SVCALL 11u
#define EXC_PENDSV 14u
#define EXC_SYSTICK 15u

#define MPU_RNR REG32(0xE000ED98u)
#define MPU_RBAR REG32(0xE000ED9Cu)
#define MPU_RASR REG32(0xE000EDA0u)
#define MPU_CTRL_ENABLE (1u << 0)
#define MPU_CTRL_PRIVDEFENA (1u << 2)
