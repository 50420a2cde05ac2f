// FP one-operand instructions and conversions: absolute value, negation, square root, register
// move, rounding to integral (VRINT*), float to integer with and without round towards zero and
// with a fixed rounding (VCVTA/N/P/M), fixed point both ways, single to double and back, half
// precision (VCVTB/VCVTT).
#include "fp_harness.h"

// A fixed-point conversion works in place: the operand is moved to its destination first.
#define IN_PLACE_S "vmov.f32 s0, s4\n\t"
#define IN_PLACE_D "vmov.f64 d0, d2\n\t"

#define CASES(X)                                                                                  \
  X(vabs_f32, "vabs.f32", "vabs.f32 s0, s4", SET_F32_ONE, MODES_FIXED)                            \
  X(vneg_f32, "vneg.f32", "vneg.f32 s0, s4", SET_F32_ONE, MODES_FIXED)                            \
  X(vsqrt_f32, "vsqrt.f32", "vsqrt.f32 s0, s4", SET_F32_ONE, MODES_ROUNDING)                      \
  X(vmov_f32, "vmov.f32", "vmov.f32 s0, s4", SET_F32_ONE, MODES_FIXED)                            \
  X(vrinta_f32, "vrinta.f32", "vrinta.f32 s0, s4", SET_F32_ONE, MODES_FIXED)                      \
  X(vrintn_f32, "vrintn.f32", "vrintn.f32 s0, s4", SET_F32_ONE, MODES_FIXED)                      \
  X(vrintp_f32, "vrintp.f32", "vrintp.f32 s0, s4", SET_F32_ONE, MODES_FIXED)                      \
  X(vrintm_f32, "vrintm.f32", "vrintm.f32 s0, s4", SET_F32_ONE, MODES_FIXED)                      \
  X(vrintx_f32, "vrintx.f32", "vrintx.f32 s0, s4", SET_F32_ONE, MODES_ROUNDING)                   \
  X(vrintz_f32, "vrintz.f32", "vrintz.f32 s0, s4", SET_F32_ONE, MODES_FIXED)                      \
  X(vrintr_f32, "vrintr.f32", "vrintr.f32 s0, s4", SET_F32_ONE, MODES_ROUNDING)                   \
  X(vcvt_s32_f32, "vcvt.s32.f32", "vcvt.s32.f32 s0, s4", SET_F32_ONE, MODES_FIXED)                \
  X(vcvt_u32_f32, "vcvt.u32.f32", "vcvt.u32.f32 s0, s4", SET_F32_ONE, MODES_FIXED)                \
  X(vcvtr_s32_f32, "vcvtr.s32.f32", "vcvtr.s32.f32 s0, s4", SET_F32_ONE, MODES_ROUNDING)          \
  X(vcvtr_u32_f32, "vcvtr.u32.f32", "vcvtr.u32.f32 s0, s4", SET_F32_ONE, MODES_ROUNDING)          \
  X(vcvta_s32_f32, "vcvta.s32.f32", "vcvta.s32.f32 s0, s4", SET_F32_ONE, MODES_FIXED)             \
  X(vcvta_u32_f32, "vcvta.u32.f32", "vcvta.u32.f32 s0, s4", SET_F32_ONE, MODES_FIXED)             \
  X(vcvtn_s32_f32, "vcvtn.s32.f32", "vcvtn.s32.f32 s0, s4", SET_F32_ONE, MODES_FIXED)             \
  X(vcvtn_u32_f32, "vcvtn.u32.f32", "vcvtn.u32.f32 s0, s4", SET_F32_ONE, MODES_FIXED)             \
  X(vcvtp_s32_f32, "vcvtp.s32.f32", "vcvtp.s32.f32 s0, s4", SET_F32_ONE, MODES_FIXED)             \
  X(vcvtp_u32_f32, "vcvtp.u32.f32", "vcvtp.u32.f32 s0, s4", SET_F32_ONE, MODES_FIXED)             \
  X(vcvtm_s32_f32, "vcvtm.s32.f32", "vcvtm.s32.f32 s0, s4", SET_F32_ONE, MODES_FIXED)             \
  X(vcvtm_u32_f32, "vcvtm.u32.f32", "vcvtm.u32.f32 s0, s4", SET_F32_ONE, MODES_FIXED)             \
  X(vcvt_s32_f32_16, "vcvt.s32.f32#16", IN_PLACE_S "vcvt.s32.f32 s0, s0, #16", SET_F32_ONE,       \
    MODES_FIXED)                                                                                  \
  X(vcvt_u32_f32_1, "vcvt.u32.f32#1", IN_PLACE_S "vcvt.u32.f32 s0, s0, #1", SET_F32_ONE,          \
    MODES_FIXED)                                                                                  \
  X(vcvt_s16_f32_8, "vcvt.s16.f32#8", IN_PLACE_S "vcvt.s16.f32 s0, s0, #8", SET_F32_ONE,          \
    MODES_FIXED)                                                                                  \
  X(vcvt_u16_f32_16, "vcvt.u16.f32#16", IN_PLACE_S "vcvt.u16.f32 s0, s0, #16", SET_F32_ONE,       \
    MODES_FIXED)                                                                                  \
  X(vcvt_f32_s32_16, "vcvt.f32.s32#16", IN_PLACE_S "vcvt.f32.s32 s0, s0, #16", SET_WORDS,         \
    MODES_ROUNDING)                                                                               \
  X(vcvt_f32_u32_1, "vcvt.f32.u32#1", IN_PLACE_S "vcvt.f32.u32 s0, s0, #1", SET_WORDS,            \
    MODES_ROUNDING)                                                                               \
  X(vcvt_f32_s16_8, "vcvt.f32.s16#8", IN_PLACE_S "vcvt.f32.s16 s0, s0, #8", SET_WORDS,            \
    MODES_ROUNDING)                                                                               \
  X(vcvt_f32_u16_16, "vcvt.f32.u16#16", IN_PLACE_S "vcvt.f32.u16 s0, s0, #16", SET_WORDS,         \
    MODES_ROUNDING)                                                                               \
  X(vcvt_f32_s32, "vcvt.f32.s32", "vcvt.f32.s32 s0, s4", SET_WORDS, MODES_ROUNDING)               \
  X(vcvt_f32_u32, "vcvt.f32.u32", "vcvt.f32.u32 s0, s4", SET_WORDS, MODES_ROUNDING)               \
  X(vcvt_f64_s32, "vcvt.f64.s32", "vcvt.f64.s32 d0, s4", SET_WORDS, MODES_FIXED)                  \
  X(vcvt_f64_u32, "vcvt.f64.u32", "vcvt.f64.u32 d0, s4", SET_WORDS, MODES_FIXED)                  \
  X(vcvt_f64_f32, "vcvt.f64.f32", "vcvt.f64.f32 d0, s4", SET_F32_ONE, MODES_FIXED)                \
  X(vcvt_f32_f64, "vcvt.f32.f64", "vcvt.f32.f64 s0, d2", SET_F64_ONE, MODES_ROUNDING)             \
  X(vcvtb_f16_f32, "vcvtb.f16.f32", "vcvtb.f16.f32 s0, s4", SET_F32_ONE, MODES_HALF)              \
  X(vcvtt_f16_f32, "vcvtt.f16.f32", "vcvtt.f16.f32 s0, s4", SET_F32_ONE, MODES_HALF)              \
  X(vcvtb_f32_f16, "vcvtb.f32.f16", "vcvtb.f32.f16 s0, s4", SET_WORDS, MODES_HALF)                \
  X(vcvtt_f32_f16, "vcvtt.f32.f16", "vcvtt.f32.f16 s0, s4", SET_WORDS, MODES_HALF)                \
  X(vcvtb_f16_f64, "vcvtb.f16.f64", "vcvtb.f16.f64 s0, d2", SET_F64_ONE, MODES_HALF)              \
  X(vcvtt_f16_f64, "vcvtt.f16.f64", "vcvtt.f16.f64 s0, d2", SET_F64_ONE, MODES_HALF)              \
  X(vcvtb_f64_f16, "vcvtb.f64.f16", "vcvtb.f64.f16 d0, s4", SET_WORDS, MODES_HALF)                \
  X(vcvtt_f64_f16, "vcvtt.f64.f16", "vcvtt.f64.f16 d0, s4", SET_WORDS, MODES_HALF)                \
  X(vabs_f64, "vabs.f64", "vabs.f64 d0, d2", SET_F64_ONE, MODES_FIXED)                            \
  X(vneg_f64, "vneg.f64", "vneg.f64 d0, d2", SET_F64_ONE, MODES_FIXED)                            \
  X(vsqrt_f64, "vsqrt.f64", "vsqrt.f64 d0, d2", SET_F64_ONE, MODES_ROUNDING)                      \
  X(vmov_f64, "vmov.f64", "vmov.f64 d0, d2", SET_F64_ONE, MODES_FIXED)                            \
  X(vrinta_f64, "vrinta.f64", "vrinta.f64 d0, d2", SET_F64_ONE, MODES_FIXED)                      \
  X(vrintn_f64, "vrintn.f64", "vrintn.f64 d0, d2", SET_F64_ONE, MODES_FIXED)                      \
  X(vrintp_f64, "vrintp.f64", "vrintp.f64 d0, d2", SET_F64_ONE, MODES_FIXED)                      \
  X(vrintm_f64, "vrintm.f64", "vrintm.f64 d0, d2", SET_F64_ONE, MODES_FIXED)                      \
  X(vrintx_f64, "vrintx.f64", "vrintx.f64 d0, d2", SET_F64_ONE, MODES_ROUNDING)                   \
  X(vrintz_f64, "vrintz.f64", "vrintz.f64 d0, d2", SET_F64_ONE, MODES_FIXED)                      \
  X(vrintr_f64, "vrintr.f64", "vrintr.f64 d0, d2", SET_F64_ONE, MODES_ROUNDING)                   \
  X(vcvt_s32_f64, "vcvt.s32.f64", "vcvt.s32.f64 s0, d2", SET_F64_ONE, MODES_FIXED)                \
  X(vcvt_u32_f64, "vcvt.u32.f64", "vcvt.u32.f64 s0, d2", SET_F64_ONE, MODES_FIXED)                \
  X(vcvtr_s32_f64, "vcvtr.s32.f64", "vcvtr.s32.f64 s0, d2", SET_F64_ONE, MODES_ROUNDING)          \
  X(vcvtr_u32_f64, "vcvtr.u32.f64", "vcvtr.u32.f64 s0, d2", SET_F64_ONE, MODES_ROUNDING)          \
  X(vcvta_s32_f64, "vcvta.s32.f64", "vcvta.s32.f64 s0, d2", SET_F64_ONE, MODES_FIXED)             \
  X(vcvta_u32_f64, "vcvta.u32.f64", "vcvta.u32.f64 s0, d2", SET_F64_ONE, MODES_FIXED)             \
  X(vcvtn_s32_f64, "vcvtn.s32.f64", "vcvtn.s32.f64 s0, d2", SET_F64_ONE, MODES_FIXED)             \
  X(vcvtn_u32_f64, "vcvtn.u32.f64", "vcvtn.u32.f64 s0, d2", SET_F64_ONE, MODES_FIXED)             \
  X(vcvtp_s32_f64, "vcvtp.s32.f64", "vcvtp.s32.f64 s0, d2", SET_F64_ONE, MODES_FIXED)             \
  X(vcvtp_u32_f64, "vcvtp.u32.f64", "vcvtp.u32.f64 s0, d2", SET_F64_ONE, MODES_FIXED)             \
  X(vcvtm_s32_f64, "vcvtm.s32.f64", "vcvtm.s32.f64 s0, d2", SET_F64_ONE, MODES_FIXED)             \
  X(vcvtm_u32_f64, "vcvtm.u32.f64", "vcvtm.u32.f64 s0, d2", SET_F64_ONE, MODES_FIXED)             \
  X(vcvt_s32_f64_16, "vcvt.s32.f64#16", IN_PLACE_D "vcvt.s32.f64 d0, d0, #16", SET_F64_ONE,       \
    MODES_FIXED)                                                                                  \
  X(vcvt_u32_f64_1, "vcvt.u32.f64#1", IN_PLACE_D "vcvt.u32.f64 d0, d0, #1", SET_F64_ONE,          \
    MODES_FIXED)                                                                                  \
  X(vcvt_s16_f64_8, "vcvt.s16.f64#8", IN_PLACE_D "vcvt.s16.f64 d0, d0, #8", SET_F64_ONE,          \
    MODES_FIXED)                                                                                  \
  X(vcvt_u16_f64_16, "vcvt.u16.f64#16", IN_PLACE_D "vcvt.u16.f64 d0, d0, #16", SET_F64_ONE,       \
    MODES_FIXED)                                                                                  \
  X(vcvt_f64_s32_16, "vcvt.f64.s32#16", "vmov.f32 s0, s4\n\tvcvt.f64.s32 d0, d0, #16", SET_WORDS, \
    MODES_FIXED)                                                                                  \
  X(vcvt_f64_u16_1, "vcvt.f64.u16#1", "vmov.f32 s0, s4\n\tvcvt.f64.u16 d0, d0, #1", SET_WORDS,    \
    MODES_FIXED)

#define DEFINE(id, name, text, set, modes) FP_CASE(id, text)
CASES(DEFINE)

#define ENTRY(id, name, text, set, modes) {name, id, set, modes},
static const struct fp_case cases[] = {CASES(ENTRY)};

void area_main(void) {
  fp_run(cases, sizeof cases / sizeof cases[0]);
}
