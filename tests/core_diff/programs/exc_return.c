// Exception return (DDI 0403E B1.5.8 ExceptionReturn, DeActivate): the INVPC UsageFault for an
// EXC_RETURN that is reserved, that returns to Handler mode with no other exception active, or to
// Thread mode with one active while CCR.NONBASETHRDENA is 0; FAULTMASK cleared by the return from
// every exception but NMI; and a stacking fault on a process stack with no memory behind it
// (B1.5.14: BusFault STKERR).
#include "capture.h"
#include "fault.h"
#include "record.h"
#include "scs.h"

#define UNMAPPED 0x2F000000u

volatile uint32_t bad_exc_return;

// Returns with BAD_EXC_RETURN. Where the UsageFault pushes a frame of its own over the handler,
// the fault resumes at the real return that follows.
__attribute__((naked)) static void bad_return_entry(void) {
  __asm volatile(
      "mov r2, lr\n\t"
      "movw r0, #:lower16:bad_exc_return\n\t"
      "movt r0, #:upper16:bad_exc_return\n\t"
      "ldr r1, [r0]\n\t"
      "movw r0, #:lower16:fault_resume\n\t"
      "movt r0, #:upper16:fault_resume\n\t"
      "adr.w r3, 1f\n\t"
      "str r3, [r0]\n\t"
      "mov lr, r1\n\t"
      "bx lr\n"
      "1:\n\t"
      "mov lr, r2\n\t"
      "bx lr\n\t");
}

__attribute__((naked)) static void faultmask_entry(void) {
  __asm volatile("cpsid f\n\tbx lr");
}

__attribute__((naked)) static void faultmask_then_fault(void) {
  __asm volatile("cpsid f\n\tb fault_entry");
}

static void pend_pendsv(void) {
  ICSR = ICSR_PENDSVSET;
  __asm volatile("dsb\n\tisb" ::: "memory");
}

static uint32_t faultmask(void) {
  uint32_t v;
  __asm volatile("mrs %0, faultmask" : "=r"(v));
  return v;
}

// What the INVPC UsageFault saw: B1.5.8 takes it without a new frame, in place of the returning
// exception (which DeActivate ends), with LR = the rejected EXC_RETURN.
struct invpc_capture {
  uint32_t count, cfsr, lr, ipsr, active, frame_pc;
};
static volatile struct invpc_capture invpc_seen;
static volatile uint32_t thread_return;
static volatile int invpc_nested;

#define SHCSR_ACTIVE 0x00000D8Bu

uint32_t invpc_record(uint32_t lr, uint32_t* msp) {
  uint32_t ipsr;
  __asm volatile("mrs %0, ipsr" : "=r"(ipsr));
  invpc_seen.count++;
  invpc_seen.cfsr = CFSR;
  invpc_seen.lr = lr;
  invpc_seen.ipsr = ipsr & 0x1FFu;
  invpc_seen.active = SHCSR & SHCSR_ACTIVE;
  invpc_seen.frame_pc = msp[6];
  CFSR = invpc_seen.cfsr;
  if (msp[6] >= 0xF0000000u) {
    msp[6] = fault_resume & ~1u;
    msp[7] |= 1u << 24;
    return 0xFFFFFFF1u;
  }
  return invpc_nested ? 0xFFFFFFF1u : 0xFFFFFFF9u;
}

__attribute__((naked)) static void invpc_entry(void) {
  __asm volatile(
      "mov r0, lr\n\t"
      "mrs r1, msp\n\t"
      "push {r3, lr}\n\t"
      "bl invpc_record\n\t"
      "pop {r3, lr}\n\t"
      "bx r0\n\t");
}

static void rec_invpc(const char* name) {
  static const char* const fields[] = {".count", ".cfsr", ".lr", ".ipsr", ".active"};
  const uint32_t values[] = {invpc_seen.count, invpc_seen.cfsr, invpc_seen.lr, invpc_seen.ipsr,
                             invpc_seen.active};
  for (uint32_t i = 0; i < 5; ++i) {
    rec_begin(name);
    rec_part(fields[i]);
    rec_word(values[i]);
    rec_end();
  }
  rec_begin(name);
  rec_part(".frame_pc");
  rec_word(invpc_seen.frame_pc - thread_return);
  rec_end();
}

struct invpc_case {
  const char* name;
  uint32_t exc_return;
  int nested;  // returned from PendSV, which preempted SVCall
};

static const struct invpc_case invpc_cases[] = {
    {"reserved_5", 0xFFFFFFF5u, 0},       {"reserved_fp_5", 0xFFFFFFE5u, 0},
    {"reserved_0", 0xFFFFFFF0u, 0},       {"to_handler_not_nested", 0xFFFFFFF1u, 0},
    {"to_thread_nested", 0xFFFFFFF9u, 1}, {"to_thread_psp_nested", 0xFFFFFFFDu, 1},
};

static void invpc(const struct invpc_case* c) {
  capture_clear();
  fault_clear();
  invpc_seen.count = invpc_seen.cfsr = invpc_seen.lr = 0;
  invpc_seen.ipsr = invpc_seen.active = invpc_seen.frame_pc = 0;
  bad_exc_return = c->exc_return;
  invpc_nested = c->nested;
  if (c->nested) {
    ram_vectors[EXC_SVCALL] = capture_entry;
    ram_vectors[EXC_PENDSV] = bad_return_entry;
    capture_hook[EXC_SVCALL] = pend_pendsv;
  } else {
    ram_vectors[EXC_SVCALL] = bad_return_entry;
  }
  uint32_t after;
  __asm volatile(
      "adr.w %0, 1f\n\t"
      "movw r1, #:lower16:thread_return\n\t"
      "movt r1, #:upper16:thread_return\n\t"
      "str %0, [r1]\n\t"
      "svc #1\n"
      "1:\n\t"
      : "=&r"(after)
      :
      : "r1", "memory");
  rec_invpc(c->name);
  rec_begin(c->name);
  rec_part(".shcsr_after");
  rec_word(SHCSR & SHCSR_ACTIVE);
  rec_end();
}

static void faultmask_after(const char* name) {
  rec(name, faultmask());
  __asm volatile("cpsie f" ::: "memory");
}

static void stacking_fault(void) {
  capture_clear();
  fault_clear();
  ram_vectors[EXC_SVCALL] = capture_entry;
  __asm volatile(
      "msr psp, %0\n\t"
      "movw r2, #:lower16:fault_resume\n\t"
      "movt r2, #:upper16:fault_resume\n\t"
      "adr.w r3, 2f\n\t"
      "str r3, [r2]\n\t"
      "mrs r1, control\n\t"
      "orr r1, r1, #2\n\t"
      "msr control, r1\n\t"
      "isb\n\t"
      "svc #2\n"
      "2:\n\t"
      "mrs r1, control\n\t"
      "bic r1, r1, #2\n\t"
      "msr control, r1\n\t"
      "isb\n\t"
      :
      : "r"(UNMAPPED + 0x100u)
      : "r1", "r2", "r3", "memory", "cc");
  rec_fault("stacking_fault", 0);
  rec_events("stacking_fault.svc", 0, 0);
}

void area_main(void) {
  SHCSR |= SHCSR_MEMFAULTENA | SHCSR_BUSFAULTENA | SHCSR_USGFAULTENA;
  SHPR(EXC_SVCALL) = 0x80;
  SHPR(EXC_PENDSV) = 0x40;
  ram_vectors[EXC_USAGEFAULT] = invpc_entry;
  for (uint32_t i = 0; i < sizeof invpc_cases / sizeof invpc_cases[0]; ++i) invpc(&invpc_cases[i]);

  ram_vectors[EXC_USAGEFAULT] = fault_entry;
  ram_vectors[EXC_SVCALL] = faultmask_entry;
  __asm volatile("svc #3" ::: "memory");
  faultmask_after("faultmask_after_svcall");

  ram_vectors[EXC_HARDFAULT] = faultmask_then_fault;
  SHCSR &= ~SHCSR_USGFAULTENA;
  fault_clear();
  __asm volatile("udf #0" ::: "memory");
  faultmask_after("faultmask_after_hardfault");
  ram_vectors[EXC_HARDFAULT] = fault_entry;
  SHCSR |= SHCSR_USGFAULTENA;

  ram_vectors[2] = faultmask_entry;
  ICSR = 1u << 31;
  __asm volatile("dsb\n\tisb" ::: "memory");
  faultmask_after("faultmask_after_nmi");

  stacking_fault();
}
