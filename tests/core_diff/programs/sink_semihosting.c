// QEMU's sink: each line written to the host's standard output through semihosting
// (SYS_WRITE0), the end through SYS_EXIT.
#include "record.h"

#define SYS_WRITE0 0x04u
#define SYS_EXIT 0x18u
#define ADP_STOPPED_APPLICATION_EXIT 0x20026u

static void semihosting(uint32_t op, const void* arg) {
  register uint32_t r0 __asm("r0") = op;
  register const void* r1 __asm("r1") = arg;
  __asm volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
}

void sink_line(const char* text, uint32_t length) {
  (void)length;
  semihosting(SYS_WRITE0, text);
}

_Noreturn void sink_finish(void) {
  semihosting(SYS_EXIT, (const void*)ADP_STOPPED_APPLICATION_EXIT);
  for (;;) __asm volatile("b ." ::: "memory");
}
