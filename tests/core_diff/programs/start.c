// Vector table and reset: RAM set up, the FPU enabled (CPACR), the area's program run, its
// records handed over. VTOR points at a copy of the table in RAM, which a program may change.
// Exceptions a program does not handle are recorded and end the run.
#include "fault.h"
#include "record.h"
#include "scs.h"
#include "vectors.h"

void (*ram_vectors[VECTORS])(void) __attribute__((aligned(256)));
extern void (*const vectors[VECTORS])(void);

extern uint32_t __stack_top__[], __data_load__[], __data_start__[], __data_end__[], __bss_start__[],
    __bss_end__[];

void area_main(void);

void unexpected_handler(void) {
  uint32_t ipsr;
  __asm volatile("mrs %0, ipsr" : "=r"(ipsr));
  rec("unexpected_exception", ipsr & 0x1FFu);
  sink_finish();
}

#define WEAK_HANDLER(name) void name(void) __attribute__((weak, alias("unexpected_handler")))
WEAK_HANDLER(nmi_handler);
WEAK_HANDLER(svc_handler);
WEAK_HANDLER(debugmon_handler);
WEAK_HANDLER(pendsv_handler);
WEAK_HANDLER(systick_handler);
WEAK_HANDLER(irq0_handler);
WEAK_HANDLER(irq1_handler);
WEAK_HANDLER(irq2_handler);
WEAK_HANDLER(irq3_handler);

_Noreturn void reset_handler(void) {
  const uint32_t* from = __data_load__;
  for (uint32_t* to = __data_start__; to < __data_end__;) *to++ = *from++;
  for (uint32_t* to = __bss_start__; to < __bss_end__;) *to++ = 0;
  for (uint32_t i = 0; i < VECTORS; ++i) ram_vectors[i] = vectors[i];
  VTOR = (uint32_t)ram_vectors;
  CPACR |= CPACR_CP10_CP11;
  __asm volatile("dsb\n\tisb" ::: "memory");
  area_main();
  sink_finish();
}

__attribute__((section(".vectors"), used)) void (*const vectors[VECTORS])(void) = {
    (void (*)(void))__stack_top__,
    reset_handler,
    nmi_handler,
    fault_entry,
    fault_entry,
    fault_entry,
    fault_entry,
    0,
    0,
    0,
    0,
    svc_handler,
    debugmon_handler,
    0,
    pendsv_handler,
    systick_handler,
    irq0_handler,
    irq1_handler,
    irq2_handler,
    irq3_handler,
    [20 ... VECTORS - 1] = unexpected_handler,
};
