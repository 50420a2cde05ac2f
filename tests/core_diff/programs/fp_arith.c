// FP arithmetic, multiply-accumulate, fused, min/max, compare and select, single and double.
#include "fp_harness.h"

#define CASES(X)                                                                               \
  X(vadd_f32, "vadd.f32", "vadd.f32 s0, s2, s4", SET_F32_TRIPLES)                              \
  X(vsub_f32, "vsub.f32", "vsub.f32 s0, s2, s4", SET_F32_TRIPLES)                              \
  X(vmul_f32, "vmul.f32", "vmul.f32 s0, s2, s4", SET_F32_TRIPLES)                              \
  X(vdiv_f32, "vdiv.f32", "vdiv.f32 s0, s2, s4", SET_F32_TRIPLES)                              \
  X(vnmul_f32, "vnmul.f32", "vnmul.f32 s0, s2, s4", SET_F32_TRIPLES)                           \
  X(vmla_f32, "vmla.f32", "vmla.f32 s0, s2, s4", SET_F32_TRIPLES)                              \
  X(vmls_f32, "vmls.f32", "vmls.f32 s0, s2, s4", SET_F32_TRIPLES)                              \
  X(vnmla_f32, "vnmla.f32", "vnmla.f32 s0, s2, s4", SET_F32_TRIPLES)                           \
  X(vnmls_f32, "vnmls.f32", "vnmls.f32 s0, s2, s4", SET_F32_TRIPLES)                           \
  X(vfma_f32, "vfma.f32", "vfma.f32 s0, s2, s4", SET_F32_TRIPLES)                              \
  X(vfms_f32, "vfms.f32", "vfms.f32 s0, s2, s4", SET_F32_TRIPLES)                              \
  X(vfnma_f32, "vfnma.f32", "vfnma.f32 s0, s2, s4", SET_F32_TRIPLES)                           \
  X(vfnms_f32, "vfnms.f32", "vfnms.f32 s0, s2, s4", SET_F32_TRIPLES)                           \
  X(vmaxnm_f32, "vmaxnm.f32", "vmaxnm.f32 s0, s2, s4", SET_F32_TRIPLES)                        \
  X(vminnm_f32, "vminnm.f32", "vminnm.f32 s0, s2, s4", SET_F32_TRIPLES)                        \
  X(vcmp_f32, "vcmp.f32", "vcmp.f32 s2, s4", SET_F32_TRIPLES)                                  \
  X(vcmpe_f32, "vcmpe.f32", "vcmpe.f32 s2, s4", SET_F32_TRIPLES)                               \
  X(vcmp0_f32, "vcmp.f32#0", "vcmp.f32 s2, #0", SET_F32_TRIPLES)                               \
  X(vcmpe0_f32, "vcmpe.f32#0", "vcmpe.f32 s2, #0", SET_F32_TRIPLES)                            \
  X(vseleq_f32, "vseleq.f32", COMPARED("f32 s2, s4") "vseleq.f32 s0, s2, s4", SET_F32_TRIPLES) \
  X(vselge_f32, "vselge.f32", COMPARED("f32 s2, s4") "vselge.f32 s0, s2, s4", SET_F32_TRIPLES) \
  X(vselgt_f32, "vselgt.f32", COMPARED("f32 s2, s4") "vselgt.f32 s0, s2, s4", SET_F32_TRIPLES) \
  X(vselvs_f32, "vselvs.f32", COMPARED("f32 s2, s4") "vselvs.f32 s0, s2, s4", SET_F32_TRIPLES) \
  X(vmrs_apsr, "vmrs.apsr_nzcv", COMPARED("f32 s2, s4") APSR_TO_S0, SET_F32_TRIPLES)           \
  X(vadd_f64, "vadd.f64", "vadd.f64 d0, d1, d2", SET_F64_TRIPLES)                              \
  X(vsub_f64, "vsub.f64", "vsub.f64 d0, d1, d2", SET_F64_TRIPLES)                              \
  X(vmul_f64, "vmul.f64", "vmul.f64 d0, d1, d2", SET_F64_TRIPLES)                              \
  X(vdiv_f64, "vdiv.f64", "vdiv.f64 d0, d1, d2", SET_F64_TRIPLES)                              \
  X(vnmul_f64, "vnmul.f64", "vnmul.f64 d0, d1, d2", SET_F64_TRIPLES)                           \
  X(vmla_f64, "vmla.f64", "vmla.f64 d0, d1, d2", SET_F64_TRIPLES)                              \
  X(vmls_f64, "vmls.f64", "vmls.f64 d0, d1, d2", SET_F64_TRIPLES)                              \
  X(vnmla_f64, "vnmla.f64", "vnmla.f64 d0, d1, d2", SET_F64_TRIPLES)                           \
  X(vnmls_f64, "vnmls.f64", "vnmls.f64 d0, d1, d2", SET_F64_TRIPLES)                           \
  X(vfma_f64, "vfma.f64", "vfma.f64 d0, d1, d2", SET_F64_TRIPLES)                              \
  X(vfms_f64, "vfms.f64", "vfms.f64 d0, d1, d2", SET_F64_TRIPLES)                              \
  X(vfnma_f64, "vfnma.f64", "vfnma.f64 d0, d1, d2", SET_F64_TRIPLES)                           \
  X(vfnms_f64, "vfnms.f64", "vfnms.f64 d0, d1, d2", SET_F64_TRIPLES)                           \
  X(vmaxnm_f64, "vmaxnm.f64", "vmaxnm.f64 d0, d1, d2", SET_F64_TRIPLES)                        \
  X(vminnm_f64, "vminnm.f64", "vminnm.f64 d0, d1, d2", SET_F64_TRIPLES)                        \
  X(vcmp_f64, "vcmp.f64", "vcmp.f64 d1, d2", SET_F64_TRIPLES)                                  \
  X(vcmpe_f64, "vcmpe.f64", "vcmpe.f64 d1, d2", SET_F64_TRIPLES)                               \
  X(vcmp0_f64, "vcmp.f64#0", "vcmp.f64 d1, #0", SET_F64_TRIPLES)                               \
  X(vcmpe0_f64, "vcmpe.f64#0", "vcmpe.f64 d1, #0", SET_F64_TRIPLES)                            \
  X(vseleq_f64, "vseleq.f64", COMPARED("f64 d1, d2") "vseleq.f64 d0, d1, d2", SET_F64_TRIPLES) \
  X(vselge_f64, "vselge.f64", COMPARED("f64 d1, d2") "vselge.f64 d0, d1, d2", SET_F64_TRIPLES) \
  X(vselgt_f64, "vselgt.f64", COMPARED("f64 d1, d2") "vselgt.f64 d0, d1, d2", SET_F64_TRIPLES) \
  X(vselvs_f64, "vselvs.f64", COMPARED("f64 d1, d2") "vselvs.f64 d0, d1, d2", SET_F64_TRIPLES)

// The flags VSEL and VMRS APSR_nzcv take come from a comparison copied to the APSR.
#define COMPARED(operands) "vcmp." operands "\n\tvmrs APSR_nzcv, fpscr\n\t"
#define APSR_TO_S0 "mrs r0, apsr\n\tvmov s0, r0"

#define DEFINE(id, name, text, set) FP_CASE(id, text)
CASES(DEFINE)

#define ENTRY(id, name, text, set) {name, id, set, MODES_ROUNDING},
static const struct fp_case cases[] = {CASES(ENTRY)};

void area_main(void) {
  fp_run(cases, sizeof cases / sizeof cases[0]);
}
