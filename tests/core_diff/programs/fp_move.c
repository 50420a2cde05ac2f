// FP moves and memory: VMOV immediate and between core and FP registers (single, pair to D,
// pair to two singles, half of D), VLDR/VSTR, VLDM/VSTM with write-back, VPUSH/VPOP, VMSR/VMRS of
// FPSCR (its writable bits and what reads back), and the FP identification registers.
#include "fp_harness.h"
#include "record.h"
#include "scs.h"

#define CASES(X)                                                                                 \
  X(vmov_imm_f32_a, "vmov.f32#1.5", "vmov.f32 s0, #1.5", SET_NONE)                               \
  X(vmov_imm_f32_b, "vmov.f32#-31", "vmov.f32 s0, #-31.0", SET_NONE)                             \
  X(vmov_imm_f32_c, "vmov.f32#0.125", "vmov.f32 s0, #0.125", SET_NONE)                           \
  X(vmov_imm_f64_a, "vmov.f64#0.125", "vmov.f64 d0, #0.125", SET_NONE)                           \
  X(vmov_imm_f64_b, "vmov.f64#-2", "vmov.f64 d0, #-2.0", SET_NONE)                               \
  X(vmov_imm_f64_c, "vmov.f64#31", "vmov.f64 d0, #31.0", SET_NONE)                               \
  X(vmov_core_s, "vmov.core_s", "vmov r0, s4\n\tvmov s0, r0", SET_F64_ONE)                       \
  X(vmov_core_pair_d, "vmov.core_pair_d", "vmov r0, r1, d2\n\tvmov d0, r1, r0", SET_F64_ONE)     \
  X(vmov_core_pair_ss, "vmov.core_pair_ss", "vmov r0, r1, s4, s5\n\tvmov s0, s1, r1, r0",        \
    SET_F64_ONE)                                                                                 \
  X(vmov_core_half_d, "vmov.core_half_d", "vmov.32 r0, d2[1]\n\tvmov.32 d0[0], r0", SET_F64_ONE) \
  X(vstr_vldr_d, "vstr_vldr.d",                                                                  \
    "sub sp, #16\n\tvstr d2, [sp, #8]\n\tvldr s0, [sp, #12]\n\tvldr s1, [sp, #8]\n\t"            \
    "add sp, #16",                                                                               \
    SET_F64_ONE)                                                                                 \
  X(vstr_vldr_s, "vstr_vldr.s",                                                                  \
    "sub sp, #8\n\tvstr s4, [sp, #4]\n\tvldr s1, [sp, #4]\n\tadd sp, #8", SET_F64_ONE)           \
  X(vstm_vldm, "vstm_vldm",                                                                      \
    "sub sp, #16\n\tmov r1, sp\n\tvstmia r1!, {d2}\n\tvstmia r1!, {s4}\n\t"                      \
    "vldmdb r1!, {s0}\n\tvldmdb r1!, {s1}\n\tmov r0, sp\n\tsub r0, r1, r0\n\tadd sp, #16\n\t"    \
    "vmov s2, r0\n\tvadd.f32 s0, s0, s2",                                                        \
    SET_F64_ONE)                                                                                 \
  X(vstmdb_vldmia, "vstmdb_vldmia",                                                              \
    "add r1, sp, #0\n\tsub sp, #16\n\tvstmdb r1!, {s4-s5}\n\tvldmia r1, {d0}\n\tadd sp, #16",    \
    SET_F64_ONE)                                                                                 \
  X(vpush_vpop, "vpush_vpop", "vpush {d1-d2}\n\tvpop {s0-s3}", SET_F64_ONE)                      \
  X(vpush_vpop_s, "vpush_vpop.s", "vpush {s3-s5}\n\tvpop {s0-s2}", SET_F64_ONE)

#define DEFINE(id, name, text, set) FP_CASE(id, text)
CASES(DEFINE)

#define ENTRY(id, name, text, set) {name, id, set, MODES_FIXED},
static const struct fp_case cases[] = {CASES(ENTRY)};

static uint32_t fpscr_read(void) {
  uint32_t v;
  __asm volatile("vmrs %0, fpscr" : "=r"(v));
  return v;
}

static void fpscr_write(uint32_t v) {
  __asm volatile("vmsr fpscr, %0" ::"r"(v) : "cc");
}

void area_main(void) {
  rec("fpscr_at_reset", fpscr_read());
  rec("fpdscr_at_reset", FPDSCR);
  rec("fpccr_at_reset", FPCCR);
  rec("mvfr0", MVFR0);
  rec("mvfr1", MVFR1);
  rec("mvfr2", MVFR2);
  fpscr_write(0xFFFFFFFF);
  rec("fpscr_all_ones", fpscr_read());
  fpscr_write(0);
  rec("fpscr_zero", fpscr_read());
  FPDSCR = 0xFFFFFFFF;
  rec("fpdscr_all_ones", FPDSCR);
  FPDSCR = 0;
  fp_run(cases, sizeof cases / sizeof cases[0]);
}
