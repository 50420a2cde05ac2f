// The context switch, in PendSV at the lowest priority, so that it only ever preempts thread
// code. The hardware has pushed R0-R3, R12, LR, PC and xPSR on the thread's stack, and with FP
// context (EXC_RETURN bit 4 clear) kept room for S0-S15 and FPSCR there, which it fills lazily:
// at the first FP instruction of this handler, the VSTMDB below. The switch pushes the rest,
// R4-R11 and, with FP context, S16-S31, and pops the same of the next thread.
#include "hw/mmio.h"
#include "hw/regs.h"
#include "kernel.h"
#include "kit/cpu.h"

namespace rtos {

extern "C" [[gnu::naked]] void PendSV_Handler() {
  __asm__ volatile(
      "ldr r2, =current_thread\n\t"
      "ldr r1, [r2]\n\t"
      "cbz r1, 1f\n\t"  // the first switch: nothing to save
      "mrs r0, psp\n\t"
      "tst lr, #0x10\n\t"
      "it eq\n\t"
      "vstmdbeq r0!, {s16-s31}\n\t"
      "stmdb r0!, {r4-r11}\n\t"
      "str r0, [r1, #0]\n\t"
      "str lr, [r1, #4]\n\t"
      "1:\n\t"
      "bl sched_next\n\t"
      "ldr r1, [r0, #0]\n\t"
      "ldr lr, [r0, #4]\n\t"
      "ldr r2, [r0, #8]\n\t"
      "ldmia r1!, {r4-r11}\n\t"
      "tst lr, #0x10\n\t"
      "it eq\n\t"
      "vldmiaeq r1!, {s16-s31}\n\t"
      "msr psp, r1\n\t"
      "mrs r3, control\n\t"
      "bic r3, r3, #1\n\t"
      "orr r3, r3, r2\n\t"
      "msr control, r3\n\t"  // nPRIV only: SPSEL is not written in Handler mode
      "isb\n\t"
      "bx lr\n\t"
      ".ltorg\n\t");
}

// PendSV, taken as soon as interrupts are unmasked, enters the first thread. BASEPRI and PRIMASK
// come from the bootloader set; both are cleared here.
void kernel_start() {
  mmio_write32(SCB_ICSR, ICSR_PENDSVSET);
  mmio_dsb();
  cpu_set_basepri(0);
  cpu_enable_irq();
  mmio_isb();
  for (;;) {
  }
}

}  // namespace rtos
