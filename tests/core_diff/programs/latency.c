// When a pending interrupt is taken once the change that unmasks it is effective: at once after
// CPSIE (DDI 0403E B5.2.1 CPS: no context synchronization needed), after the ISB that follows
// MSR PRIMASK, BASEPRI or FAULTMASK, or a write of NVIC_ISER or NVIC_ISPR (A3.7, B5.2.3). Each
// case runs counting instructions in R0 after the unmasking; the handler records the stacked R0.
#include "capture.h"
#include "record.h"
#include "scs.h"

#define COUNT16                                                                                \
  "adds r0, #1\n\tadds r0, #1\n\tadds r0, #1\n\tadds r0, #1\n\tadds r0, #1\n\tadds r0, #1\n\t" \
  "adds r0, #1\n\tadds r0, #1\n\tadds r0, #1\n\tadds r0, #1\n\tadds r0, #1\n\tadds r0, #1\n\t" \
  "adds r0, #1\n\tadds r0, #1\n\tadds r0, #1\n\tadds r0, #1\n\t"

// Operands: %0 NVIC_ISPR0, %1 NVIC_ISER0 (NVIC_ICER0 128 bytes on), %2 IRQ 0's bit, %3 a BASEPRI
// that masks IRQ 0, %4 zero.
#define LATENCY_CASE(id, mask, unmask)                                                    \
  static void id(void) {                                                                  \
    __asm volatile(mask                                                                   \
                   "str %2, [%0]\n\t"                                                     \
                   "dsb\n\t"                                                              \
                   "isb\n\t"                                                              \
                   "movs r0, #0\n\t" unmask COUNT16                                       \
                   :                                                                      \
                   : "r"(&NVIC_ISPR(0)), "r"(&NVIC_ISER(0)), "r"(1u), "r"(0x40u), "r"(0u) \
                   : "r0", "memory", "cc");                                               \
  }

LATENCY_CASE(cpsie_i, "cpsid i\n\t", "cpsie i\n\t")
LATENCY_CASE(msr_primask, "cpsid i\n\t", "msr primask, %4\n\tisb\n\t")
LATENCY_CASE(cpsie_f, "cpsid f\n\t", "cpsie f\n\t")
LATENCY_CASE(msr_faultmask, "cpsid f\n\t", "msr faultmask, %4\n\tisb\n\t")
LATENCY_CASE(msr_basepri, "msr basepri, %3\n\t", "msr basepri, %4\n\tisb\n\t")
LATENCY_CASE(nvic_iser, "str %2, [%1, #128]\n\tdsb\n\t", "str %2, [%1]\n\tdsb\n\tisb\n\t")

struct latency_case {
  const char* name;
  void (*run)(void);
};

static const struct latency_case cases[] = {
    {"cpsie_i", cpsie_i},         {"msr_primask", msr_primask},
    {"cpsie_f", cpsie_f},         {"msr_faultmask", msr_faultmask},
    {"msr_basepri", msr_basepri}, {"nvic_iser", nvic_iser},
};

void area_main(void) {
  ram_vectors[16] = capture_entry;
  NVIC_IPR(0) = 0x80;
  for (uint32_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    NVIC_ISER(0) = 1u;
    capture_clear();
    cases[i].run();
    __asm volatile("cpsie i\n\tcpsie f\n\tisb" ::: "memory");
    rec_begin(cases[i].name);
    rec_part(".taken");
    rec_word(capture_count);
    rec_end();
    rec_begin(cases[i].name);
    rec_part(".instructions_before");
    rec_word(capture_events[0].r0);
    rec_end();
  }
}
