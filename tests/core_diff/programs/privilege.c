// CONTROL, the stack pointers and unprivileged Thread mode (DDI 0403E B1.4.4 CONTROL, B1.4.1 SP:
// bits 1:0 of MSP and PSP read as zero; B5.2.3 MSR: SPSEL is written in Thread mode only, CONTROL
// has bits 2:0 only; B3.2 and B3.4: unprivileged accesses to the System Control Space are
// BusFaults, but for STIR with CCR.USERSETMPEND). The unprivileged part comes last: it is entered
// by setting CONTROL.nPRIV and left by an SVC whose handler clears it.
#include "capture.h"
#include "fault.h"
#include "record.h"
#include "scs.h"

#define CCR_USERSETMPEND (1u << 1)

static uint32_t control(void) {
  uint32_t v;
  __asm volatile("mrs %0, control" : "=r"(v));
  return v;
}

static void control_write(uint32_t v) {
  __asm volatile("msr control, %0\n\tisb" ::"r"(v) : "memory");
}

static volatile uint32_t handler_control;

// Sets SPSEL in Handler mode and records what CONTROL reads, then clears SPSEL again: the
// handler uses no stack, so a write that sticks cannot break it.
__attribute__((naked)) static void spsel_in_handler(void) {
  __asm volatile(
      "mrs r0, control\n\t"
      "orr r0, r0, #2\n\t"
      "msr control, r0\n\t"
      "isb\n\t"
      "mrs r1, control\n\t"
      "movw r2, #:lower16:handler_control\n\t"
      "movt r2, #:upper16:handler_control\n\t"
      "str r1, [r2]\n\t"
      "bic r0, r0, #2\n\t"
      "msr control, r0\n\t"
      "isb\n\t"
      "bx lr\n\t");
}

// Back to privileged Thread mode: the SVC handler clears CONTROL.nPRIV.
__attribute__((naked)) static void make_privileged(void) {
  __asm volatile(
      "mrs r0, control\n\t"
      "movw r2, #:lower16:handler_control\n\t"
      "movt r2, #:upper16:handler_control\n\t"
      "str r0, [r2]\n\t"
      "bic r0, r0, #1\n\t"
      "msr control, r0\n\t"
      "isb\n\t"
      "bx lr\n\t");
}

// PSP written with 0x20003001 and read back; or MSP written 3 above its value, read back less
// that value.
static uint32_t sp_round_trip(int process) {
  uint32_t v;
  if (process) {
    __asm volatile(
        "mrs r1, psp\n\t"
        "msr psp, %1\n\t"
        "mrs %0, psp\n\t"
        "msr psp, r1\n\t"
        : "=r"(v)
        : "r"(0x20003001u)
        : "r1");
  } else {
    __asm volatile(
        "mrs r1, msp\n\t"
        "add r2, r1, #3\n\t"
        "msr msp, r2\n\t"
        "mrs %0, msp\n\t"
        "msr msp, r1\n\t"
        "sub %0, %0, r1\n\t"
        : "=&r"(v)
        :
        : "r1", "r2");
  }
  return v;
}

// MSPLIM is an ARMv8-M register (SYSm 10); on ARMv7-M the MSR is ignored and the MRS reads 0.
static uint32_t msplim_round_trip(void) {
  uint32_t v;
  __asm volatile(
      "mov r0, %1\n\t"
      ".inst.w 0xf380880a\n\t"  // MSR MSPLIM, R0
      "mov r0, #0\n\t"
      ".inst.w 0xf3ef800a\n\t"  // MRS R0, MSPLIM
      "mov %0, r0\n\t"
      "mov r1, #0\n\t"
      ".inst.w 0xf381880a\n\t"  // MSR MSPLIM, R1
      : "=r"(v)
      : "r"(0x20000100u)
      : "r0", "r1");
  return v;
}

static void privileged_rules(void) {
  rec("control_at_reset", control());
  __asm volatile("vmov.f32 s0, s0" ::: "s0");
  rec("control_after_fp", control());
  control_write(0);
  rec("control_fpca_cleared", control());
  control_write(0xCu);
  rec("control_bits_3_2_written", control());
  control_write(0);
  rec("psp_unaligned_write", sp_round_trip(1));
  rec("msp_unaligned_write_offset", sp_round_trip(0));
  rec("msplim", msplim_round_trip());
  ram_vectors[EXC_SVCALL] = spsel_in_handler;
  __asm volatile("svc #0" ::: "memory");
  rec("control_spsel_written_in_handler", handler_control);
  rec("control_after_handler", control());
}

// A store and a load at their label, whose address they return.
static uint32_t store_at(volatile uint32_t* address, uint32_t value) {
  uint32_t at;
  __asm volatile(
      "adr.w %0, 1f\n"
      "1:\n\t"
      "str %2, [%1]\n\t"
      : "=&r"(at)
      : "r"(address), "r"(value)
      : "memory");
  return at;
}

static uint32_t load_at(volatile uint32_t* address) {
  uint32_t at;
  __asm volatile(
      "adr.w %0, 1f\n"
      "1:\n\t"
      "ldr r1, [%1]\n\t"
      : "=&r"(at)
      : "r"(address)
      : "r1", "memory");
  return at;
}

static void unprivileged_rules(void) {
  SHCSR |= SHCSR_BUSFAULTENA | SHCSR_USGFAULTENA | SHCSR_MEMFAULTENA;
  NVIC_ICER(0) = 0xFu;
  NVIC_ICPR(0) = 0xFu;
  ram_vectors[EXC_SVCALL] = make_privileged;
  control_write(control() | 1u);
  rec("control_unprivileged", control());
  __asm volatile("cpsid i" ::: "memory");
  __asm volatile("msr basepri, %0" ::"r"(0x40u) : "memory");
  fault_clear();
  uint32_t at = store_at(&NVIC_ISPR(0), 4u);
  rec_fault("unprivileged_store_ispr", at);
  fault_clear();
  at = load_at(&CPUID);
  rec_fault("unprivileged_load_cpuid", at);
  fault_clear();
  at = store_at(&STIR, 3u);
  rec_fault("unprivileged_stir_without_usersetmpend", at);
  __asm volatile("svc #1" ::: "memory");
  rec("svc_handler_saw_control", handler_control);
  rec("control_after_svc", control());
  uint32_t primask, basepri;
  __asm volatile("mrs %0, primask\n\tmrs %1, basepri" : "=r"(primask), "=r"(basepri));
  rec("primask_after_unprivileged_cpsid", primask);
  rec("basepri_after_unprivileged_msr", basepri);
  rec("ispr0_after_unprivileged_stores", NVIC_ISPR(0));
  NVIC_ICPR(0) = 0xFu;
  CCR |= CCR_USERSETMPEND;
  control_write(control() | 1u);
  fault_clear();
  const uint32_t stir_at = store_at(&STIR, 3u);
  rec_fault("unprivileged_stir_with_usersetmpend", stir_at);
  __asm volatile("svc #2" ::: "memory");
  rec("ispr0_after_stir", NVIC_ISPR(0));
  NVIC_ICPR(0) = 0xFu;
  CCR &= ~CCR_USERSETMPEND;
}

void area_main(void) {
  privileged_rules();
  unprivileged_rules();
}
