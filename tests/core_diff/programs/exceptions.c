// Exception entry and return: SVC from Thread mode on either stack, with and without an FP
// context, with the stack 8-byte aligned and not (DDI 0403E B1.5.6 PushStack and ExceptionTaken,
// B1.5.8 EXC_RETURN); PendSV and interrupts pended from a handler at a higher, equal and lower
// priority (preemption, tail-chaining, B1.5.4), three levels deep.
#include "capture.h"
#include "record.h"
#include "scs.h"

struct call_site {
  uint32_t sp, pc;  // SP before the SVC, the address after it
};

static uint32_t process_stack[64] __attribute__((aligned(8)));
static const uint32_t psp_top = (uint32_t)(process_stack + 64);

#define ON_PSP          \
  "msr psp, %1\n\t"     \
  "mrs r1, control\n\t" \
  "orr r1, r1, #2\n\t"  \
  "msr control, r1\n\t" \
  "isb\n\t"
#define OFF_PSP         \
  "mrs r1, control\n\t" \
  "bic r1, r1, #2\n\t"  \
  "msr control, r1\n\t" \
  "isb\n\t"
#define FP_ON "vmov.f32 s0, s0\n\t"
#define FP_OFF          \
  "mrs r1, control\n\t" \
  "bic r1, r1, #4\n\t"  \
  "msr control, r1\n\t" \
  "isb\n\t"

#define SVC_SITE(id, before, after)                     \
  static void id(struct call_site* at) {                \
    __asm volatile(before                               \
                   "mov r0, sp\n\t"                     \
                   "str r0, [%0]\n\t"                   \
                   "adr.w r0, 1f\n\t"                   \
                   "str r0, [%0, #4]\n\t"               \
                   "svc #42\n"                          \
                   "1:\n\t" after                       \
                   :                                    \
                   : "r"(at), "r"(psp_top)              \
                   : "r0", "r1", "s0", "memory", "cc"); \
  }

SVC_SITE(svc_msp, "", "")
SVC_SITE(svc_msp_misaligned, "sub sp, #4\n\t", "add sp, #4\n\t")
SVC_SITE(svc_psp, ON_PSP, OFF_PSP)
SVC_SITE(svc_psp_misaligned, ON_PSP "sub sp, #4\n\t", "add sp, #4\n\t" OFF_PSP)
SVC_SITE(svc_fp, FP_ON, FP_OFF)
SVC_SITE(svc_fp_misaligned, FP_ON "sub sp, #4\n\t", "add sp, #4\n\t" FP_OFF)
SVC_SITE(svc_fp_psp, ON_PSP FP_ON, FP_OFF OFF_PSP)

static void barrier(void) {
  __asm volatile("dsb\n\tisb" ::: "memory");
}

static void pend_pendsv(void) {
  ICSR = ICSR_PENDSVSET;
  barrier();
}

static void pend_irq0(void) {
  NVIC_ISPR(0) = 1u;
  barrier();
}

static void set_priorities(uint8_t svc, uint8_t pendsv, uint8_t irq0) {
  SHPR(EXC_SVCALL) = svc;
  SHPR(EXC_PENDSV) = pendsv;
  NVIC_IPR(0) = irq0;
}

struct svc_case {
  const char* name;
  void (*site)(struct call_site*);
  uint8_t svc, pendsv, irq0;
  void (*svc_hook)(void);
  void (*pendsv_hook)(void);
};

static const struct svc_case cases[] = {
    {"svc_msp", svc_msp, 0x80, 0x80, 0x80, 0, 0},
    {"svc_msp_misaligned", svc_msp_misaligned, 0x80, 0x80, 0x80, 0, 0},
    {"svc_psp", svc_psp, 0x80, 0x80, 0x80, 0, 0},
    {"svc_psp_misaligned", svc_psp_misaligned, 0x80, 0x80, 0x80, 0, 0},
    {"svc_fp", svc_fp, 0x80, 0x80, 0x80, 0, 0},
    {"svc_fp_misaligned", svc_fp_misaligned, 0x80, 0x80, 0x80, 0, 0},
    {"svc_fp_psp", svc_fp_psp, 0x80, 0x80, 0x80, 0, 0},
    {"pendsv_higher", svc_msp, 0x80, 0x40, 0x80, pend_pendsv, 0},
    {"pendsv_equal", svc_msp, 0x80, 0x80, 0x80, pend_pendsv, 0},
    {"pendsv_lower", svc_msp, 0x80, 0xC0, 0x80, pend_pendsv, 0},
    {"irq_higher", svc_msp, 0x80, 0x80, 0x20, pend_irq0, 0},
    {"irq_lower", svc_msp, 0x80, 0x80, 0xF0, pend_irq0, 0},
    {"three_levels", svc_msp, 0x80, 0x40, 0x20, pend_pendsv, pend_irq0},
    {"psp_pendsv_higher", svc_psp, 0x80, 0x40, 0x80, pend_pendsv, 0},
    {"fp_irq_higher", svc_fp, 0x80, 0x80, 0x20, pend_irq0, 0},
};

void area_main(void) {
  ram_vectors[EXC_SVCALL] = capture_entry;
  ram_vectors[EXC_PENDSV] = capture_entry;
  ram_vectors[16] = capture_entry;
  NVIC_ISER(0) = 1u;
  barrier();
  for (uint32_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const struct svc_case* c = &cases[i];
    capture_clear();
    set_priorities(c->svc, c->pendsv, c->irq0);
    capture_hook[EXC_SVCALL] = c->svc_hook;
    capture_hook[EXC_PENDSV] = c->pendsv_hook;
    struct call_site at;
    c->site(&at);
    barrier();
    rec_events(c->name, at.sp, at.pc);
    rec_begin(c->name);
    rec_part(".icsr_after");
    rec_word(ICSR & 0x005FF9FFu);
    rec_end();
  }
  capture_clear();
  set_priorities(0x80, 0x80, 0x80);
  pend_pendsv();
  rec_events("pendsv_from_thread", 0, 0);
  capture_clear();
  pend_irq0();
  rec_events("irq_from_thread", 0, 0);
}
