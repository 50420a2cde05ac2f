// Core registers and bits of the Cortex-M7 that the scheduler uses beyond hw/regs.h, named as in
// the ARMv7-M Architecture Reference Manual (B3.2 the system control block, B1.5 exceptions,
// A2.5 the FP extension).
#pragma once

#include <cstdint>

namespace rtos {

// MemManage status, the low byte of CFSR.
constexpr uint32_t CFSR_MMFSR_Msk = 0xFFu;

// EXC_RETURN: bit 3 says the return is to Thread mode, bit 4 that the frame is a basic one (no
// FP context); bit 2, which the handlers' entries test, that the frame is on the process stack.
constexpr uint32_t EXC_RETURN_THREAD_PSP = 0xFFFFFFFD;
constexpr uint32_t EXC_RETURN_THREAD = 1u << 3;
constexpr uint32_t EXC_RETURN_BASIC_FRAME = 1u << 4;

// The words of an exception frame, from the stack pointer up; S0 is the first FP word of an
// extended frame.
constexpr uint32_t FRAME_R0 = 0;
constexpr uint32_t FRAME_R1 = 1;
constexpr uint32_t FRAME_LR = 5;
constexpr uint32_t FRAME_PC = 6;
constexpr uint32_t FRAME_XPSR = 7;
constexpr uint32_t FRAME_S0 = 8;

// FPSCR rounding mode: round towards zero.
constexpr uint32_t FPSCR_RMODE_RZ = 3u << 22;

// System handler priorities (SHPR2: SVCall in bits 31:24; SHPR3: SysTick 31:24, PendSV 23:16).
constexpr uint32_t SHPR2_SVCALL_Pos = 24;
constexpr uint32_t SHPR3_PENDSV_Pos = 16;
constexpr uint32_t SHPR3_SYSTICK_Pos = 24;

}  // namespace rtos
