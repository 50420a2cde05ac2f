// Instructions the Cortex-M7's FPU (FPv5-D16) does not have: VFP on D16..D31 and Advanced SIMD.
// Each is written into RAM before a BX LR and called there; it must raise UsageFault UNDEFINSTR
// with the stacked PC at the instruction (DDI 0403E A5.1, A6.1: FPv5-D16 has D0..D15 only and no
// Advanced SIMD). The fault handler resumes at the BX LR.
#include "fault.h"
#include "record.h"
#include "scs.h"

struct probe {
  const char* name;
  uint32_t encoding;  // first halfword in the upper half
};

static const struct probe probes[] = {
    {"vadd.f64_d16", 0xee700b01},       {"vmov.f64_from_d17", 0xeeb00b61},
    {"vldr_d16", 0xeddd0b00},           {"vstr_d16", 0xedc00b00},
    {"vmov_core_pair_d18", 0xec410b32}, {"vmov.32_from_d20", 0xee140b90},
    {"neon_vadd.i32_q", 0xef220844},    {"neon_vadd.f32_d", 0xef010d02},
    {"neon_vmul.f32_q", 0xff020d54},    {"neon_vdup.32", 0xeea00b10},
    {"neon_vmov.i32", 0xef800010},      {"neon_vld1.32", 0xf920078f},
    {"neon_vst1.32", 0xf900078f},       {"neon_vorr", 0xef210111},
    {"neon_vand", 0xef010112},          {"neon_vcvt.s32.f32", 0xffbb0701},
    {"neon_vrecpe.f32", 0xffbb0501},    {"neon_vmov.8_lane", 0xee400b30},
    {"neon_vmaxnm.f32", 0xff010f12},    {"neon_vrinta.f32", 0xffba0501},
    {"neon_vfma.f32", 0xef010c12},      {"neon_vmul.i16", 0xef110912},
    {"neon_vcvt.f16.f32", 0xffb60602},  {"neon_vmla.f32", 0xef010d12},
    {"neon_vext.8", 0xefb10102},        {"neon_vzip.8", 0xffb20181},
    {"neon_vtbl.8", 0xffb10802},        {"neon_vqadd.s32", 0xef210012},
    {"neon_vmov.f32_imm", 0xef870f10},
};

static uint16_t code[4] __attribute__((aligned(8)));
static uint32_t scratch[4];

void area_main(void) {
  SHCSR |= SHCSR_USGFAULTENA;
  for (uint32_t i = 0; i < sizeof probes / sizeof probes[0]; ++i) {
    code[0] = (uint16_t)(probes[i].encoding >> 16);
    code[1] = (uint16_t)probes[i].encoding;
    code[2] = 0x4770;  // BX LR
    __asm volatile("dsb\n\tisb" ::: "memory");
    fault_clear();
    ((void (*)(uint32_t*))((uint32_t)code | 1u))(scratch);
    rec_fault(probes[i].name, (uint32_t)code);
  }
}
