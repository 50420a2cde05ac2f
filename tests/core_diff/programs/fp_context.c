// The FP context across exceptions (DDI 0403E B1.5.6 PushStack with FPCCR.LSPEN and ASPEN,
// B3.2 FPCCR, FPCAR, FPDSCR, and lazy FP state preservation): what an SVC handler
// finds on entry from Thread mode with an FP context (FPCCR, FPCAR, the frame's S0 and FPSCR
// slots before and after its first FP instruction, the FPSCR it starts with), what Thread mode
// has after the return; the same with LSPEN = 0 and with ASPEN = 0; NOCP with CPACR = 0.
#include "fault.h"
#include "record.h"
#include "scs.h"
#include "vectors.h"

#define PATTERN 0xDEADBEEFu
#define THREAD_S0 0x40490FDBu

struct fp_seen {
  uint32_t frame, fpccr, fpcar, s0_slot, fpccr_after, s0_slot_after, fpscr_slot_after, control,
      fpscr, exc_return;
};
volatile struct fp_seen fp_seen;

// The SVC handler: uses no stack and no FP register before its one FP instruction.
__attribute__((naked)) static void fp_svc_handler(void) {
  __asm volatile(
      "mrs r0, psp\n\t"
      "movw r3, #:lower16:fp_seen\n\t"
      "movt r3, #:upper16:fp_seen\n\t"
      "str r0, [r3, #0]\n\t"
      "movw r1, #0xEF34\n\t"
      "movt r1, #0xE000\n\t"
      "ldr r2, [r1]\n\t"
      "str r2, [r3, #4]\n\t"
      "ldr r2, [r1, #4]\n\t"
      "str r2, [r3, #8]\n\t"
      "ldr r2, [r0, #0x20]\n\t"
      "str r2, [r3, #12]\n\t"
      "vmov.f32 s0, #1.0\n\t"
      "ldr r2, [r1]\n\t"
      "str r2, [r3, #16]\n\t"
      "ldr r2, [r0, #0x20]\n\t"
      "str r2, [r3, #20]\n\t"
      "ldr r2, [r0, #0x60]\n\t"
      "str r2, [r3, #24]\n\t"
      "mrs r2, control\n\t"
      "str r2, [r3, #28]\n\t"
      "vmrs r2, fpscr\n\t"
      "str r2, [r3, #32]\n\t"
      "str lr, [r3, #36]\n\t"
      "bx lr\n\t");
}

static uint32_t process_stack[64] __attribute__((aligned(8)));

// Thread mode on the process stack, S0 = THREAD_S0 and FPSCR = 0x00400000 (an FP context),
// SVC; returns S0 after the return.
static uint32_t svc_with_fp_context(void) {
  uint32_t s0;
  __asm volatile(
      "msr psp, %1\n\t"
      "mrs r1, control\n\t"
      "orr r1, r1, #2\n\t"
      "msr control, r1\n\t"
      "isb\n\t"
      "vmov s0, %2\n\t"
      "mov r1, #0x00400000\n\t"
      "vmsr fpscr, r1\n\t"
      "svc #0\n\t"
      "vmov %0, s0\n\t"
      "mrs r1, control\n\t"
      "bic r1, r1, #6\n\t"
      "msr control, r1\n\t"
      "isb\n\t"
      : "=&r"(s0)
      : "r"(process_stack + 64), "r"(THREAD_S0)
      : "r1", "s0", "memory", "cc");
  return s0;
}

static void field(const char* name, const char* what, uint32_t v) {
  rec_begin(name);
  rec_part(what);
  rec_word(v);
  rec_end();
}

static void svc_case(const char* name, uint32_t fpccr) {
  FPCCR = fpccr;
  FPDSCR = 0x00C00000u;
  __asm volatile("dsb\n\tisb" ::: "memory");
  for (uint32_t i = 0; i < 64; ++i) process_stack[i] = PATTERN;
  const uint32_t s0 = svc_with_fp_context();
  const uint32_t top = (uint32_t)(process_stack + 64);
  field(name, ".exc_return", fp_seen.exc_return);
  field(name, ".frame_size", top - fp_seen.frame);
  field(name, ".fpccr", fp_seen.fpccr);
  field(name, ".fpcar_offset", fp_seen.fpcar - fp_seen.frame);
  field(name, ".s0_slot", fp_seen.s0_slot);
  field(name, ".fpccr_after_fp", fp_seen.fpccr_after);
  field(name, ".s0_slot_after_fp", fp_seen.s0_slot_after);
  field(name, ".fpscr_slot_after_fp", fp_seen.fpscr_slot_after);
  field(name, ".handler_control", fp_seen.control);
  field(name, ".handler_fpscr", fp_seen.fpscr);
  field(name, ".thread_s0_after", s0);
  FPCCR = FPCCR_ASPEN | FPCCR_LSPEN;
  FPDSCR = 0;
}

static uint32_t nocp_site(void) {
  uint32_t at;
  __asm volatile(
      "adr.w %0, 1f\n"
      "1:\n\t"
      "vadd.f32 s0, s0, s0\n\t"
      : "=&r"(at)
      :
      : "s0");
  return at;
}

static uint32_t nocp_vmrs_site(void) {
  uint32_t at;
  __asm volatile(
      "adr.w %0, 1f\n"
      "1:\n\t"
      "vmrs r1, fpscr\n\t"
      : "=&r"(at)
      :
      : "r1");
  return at;
}

void area_main(void) {
  SHCSR |= SHCSR_MEMFAULTENA | SHCSR_BUSFAULTENA | SHCSR_USGFAULTENA;
  ram_vectors[EXC_SVCALL] = fp_svc_handler;
  svc_case("lazy", FPCCR_ASPEN | FPCCR_LSPEN);
  svc_case("eager", FPCCR_ASPEN);
  svc_case("no_automatic_state", FPCCR_LSPEN);
  CPACR &= ~CPACR_CP10_CP11;
  __asm volatile("dsb\n\tisb" ::: "memory");
  fault_clear();
  uint32_t at = nocp_site();
  rec_fault("nocp_vadd", at);
  fault_clear();
  at = nocp_vmrs_site();
  rec_fault("nocp_vmrs", at);
  CPACR |= CPACR_CP10_CP11;
  __asm volatile("dsb\n\tisb" ::: "memory");
}
