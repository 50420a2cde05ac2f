// Cortex-M7 core operations that are not memory accesses: interrupt masking, barriers, stack
// pointers, the branch into another image, the bit reversal of a word. On the chip they are
// single instructions; the host kit records them instead (kit/host), so the code around them can
// be tested, or computes them (the bit reversal, which touches no core state).
#pragma once

#include <cstdint>

#if defined(H7_ON_CHIP)

inline void cpu_disable_irq() {
  __asm__ volatile("cpsid i" ::: "memory");
}
inline void cpu_enable_irq() {
  __asm__ volatile("cpsie i" ::: "memory");
}
inline void cpu_set_basepri(uint32_t v) {
  __asm__ volatile("msr basepri, %0" ::"r"(v) : "memory");
}
// FAULTMASK raises the execution priority to -1: every interrupt waits, and with
// SCB_CCR.BFHFNMIGN a precise data bus fault is ignored instead of taken.
inline void cpu_set_faultmask() {
  __asm__ volatile("cpsid f" ::: "memory");
}
inline void cpu_clear_faultmask() {
  __asm__ volatile("cpsie f" ::: "memory");
}
inline void cpu_wfi() {
  __asm__ volatile("wfi" ::: "memory");
}
// The floating-point status and control register; CPACR must already grant CP10/CP11.
inline void cpu_set_fpscr(uint32_t v) {
  __asm__ volatile("vmsr fpscr, %0" ::"r"(v) : "memory");
}
// Bit 0 of v becomes bit 31 and so on.
inline uint32_t cpu_reverse_bits(uint32_t v) {
  uint32_t r;
  __asm__("rbit %0, %1" : "=r"(r) : "r"(v));
  return r;
}

// Starts another image and never returns: BASEPRI := basepri, MSP and the current stack pointer
// := sp, then BX to pc. Nothing is pushed or popped between the stack switch and the branch.
[[noreturn]] inline void cpu_start_image(uint32_t basepri, uint32_t sp, uint32_t pc) {
  __asm__ volatile(
      "msr basepri, %0\n\t"
      "msr msp, %1\n\t"
      "mov sp, %1\n\t"
      "bx %2\n\t" ::"r"(basepri),
      "r"(sp), "r"(pc)
      : "memory");
  __builtin_unreachable();
}

#else

void cpu_disable_irq();
void cpu_enable_irq();
void cpu_set_basepri(uint32_t v);
void cpu_set_faultmask();
void cpu_clear_faultmask();
void cpu_wfi();
void cpu_set_fpscr(uint32_t v);
// Swaps halves, bytes, nibbles, bit pairs and bits: the core's one instruction in five steps.
inline uint32_t cpu_reverse_bits(uint32_t v) {
  v = (v >> 16) | (v << 16);
  v = ((v >> 8) & 0x00FF00FF) | ((v & 0x00FF00FF) << 8);
  v = ((v >> 4) & 0x0F0F0F0F) | ((v & 0x0F0F0F0F) << 4);
  v = ((v >> 2) & 0x33333333) | ((v & 0x33333333) << 2);
  return ((v >> 1) & 0x55555555) | ((v & 0x55555555) << 1);
}
[[noreturn]] void cpu_start_image(uint32_t basepri, uint32_t sp, uint32_t pc);

#endif
