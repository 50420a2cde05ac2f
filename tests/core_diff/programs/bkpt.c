// BKPT with no debugger attached and halting debug off (DDI 0403E C1.4, B1.5.14): the debug
// event escalates to HardFault with HFSR.DEBUGEVT and DFSR.BKPT set, the stacked PC at the BKPT.
// The immediate is not 0xAB, which QEMU takes for a semihosting call.
#include "fault.h"
#include "record.h"
#include "scs.h"

static uint32_t bkpt_site(void) {
  uint32_t at;
  __asm volatile(
      "adr.w %0, 1f\n"
      "1:\n\t"
      "bkpt #1\n\t"
      : "=&r"(at)
      :
      : "memory");
  return at;
}

void area_main(void) {
  DFSR = DFSR;
  fault_clear();
  const uint32_t at = bkpt_site();
  rec_fault("bkpt", at);
  rec("bkpt.dfsr", DFSR);
}
