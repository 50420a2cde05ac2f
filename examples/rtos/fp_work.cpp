#include "fp_work.h"

#include <cstdint>

#include "core_regs.h"
#include "svc.h"

namespace rtos {
namespace {

// Every 2^12 rounds the loop makes a kernel call, whose handler runs no FP instruction: the
// return finds the lazy state still pending and must leave the registers as they are.
constexpr uint32_t CALL_EVERY_LOG2 = 12;

template <class T, uint32_t N>
struct Lanes {
  T start[N];
  T step[N];
};

template <class T, uint32_t N>
constexpr Lanes<T, N> lanes_of() {
  Lanes<T, N> l{};
  for (uint32_t k = 0; k < N; k++) {
    l.start[k] = lane_start<T>(k);
    l.step[k] = lane_step<T>(k);
  }
  return l;
}

constexpr Lanes<float, SINGLE_LANES> single_lanes = lanes_of<float, SINGLE_LANES>();
constexpr Lanes<double, DOUBLE_LANES> double_lanes = lanes_of<double, DOUBLE_LANES>();

}  // namespace

void fp_sums_single(float (&lanes)[SINGLE_LANES]) {
  uint32_t rounds = SINGLE_ROUNDS;
  uint32_t low;
  __asm__ volatile(
      "vmsr fpscr, %[fpscr]\n\t"
      "vldmia %[step], {s0-s15}\n\t"
      "vldmia %[start], {s16-s31}\n\t"
      "1:\n\t"
      "vadd.f32 s16, s16, s0\n\t"
      "vadd.f32 s17, s17, s1\n\t"
      "vadd.f32 s18, s18, s2\n\t"
      "vadd.f32 s19, s19, s3\n\t"
      "vadd.f32 s20, s20, s4\n\t"
      "vadd.f32 s21, s21, s5\n\t"
      "vadd.f32 s22, s22, s6\n\t"
      "vadd.f32 s23, s23, s7\n\t"
      "vadd.f32 s24, s24, s8\n\t"
      "vadd.f32 s25, s25, s9\n\t"
      "vadd.f32 s26, s26, s10\n\t"
      "vadd.f32 s27, s27, s11\n\t"
      "vadd.f32 s28, s28, s12\n\t"
      "vadd.f32 s29, s29, s13\n\t"
      "vadd.f32 s30, s30, s14\n\t"
      "vadd.f32 s31, s31, s15\n\t"
      "subs %[rounds], %[rounds], #1\n\t"
      "beq 2f\n\t"
      "lsls %[low], %[rounds], %[call_shift]\n\t"
      "bne 1b\n\t"
      "svc %[call]\n\t"
      "b 1b\n\t"
      "2:\n\t"
      "vstmia %[out], {s16-s31}\n\t"
      : [rounds] "+r"(rounds), [low] "=&r"(low)
      : [call_shift] "I"(32 - CALL_EVERY_LOG2), [call] "I"(SVC_TICKS), [fpscr] "r"(0),
        [step] "r"(single_lanes.step), [start] "r"(single_lanes.start), [out] "r"(lanes)
      : "s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9", "s10", "s11", "s12", "s13",
        "s14", "s15", "s16", "s17", "s18", "s19", "s20", "s21", "s22", "s23", "s24", "s25", "s26",
        "s27", "s28", "s29", "s30", "s31", "r0", "cc", "memory");
}

void fp_sums_double(double (&lanes)[DOUBLE_LANES]) {
  uint32_t rounds = DOUBLE_ROUNDS;
  uint32_t low;
  __asm__ volatile(
      "vmsr fpscr, %[fpscr]\n\t"
      "vldmia %[step], {d0-d7}\n\t"
      "vldmia %[start], {d8-d15}\n\t"
      "1:\n\t"
      "vadd.f64 d8, d8, d0\n\t"
      "vadd.f64 d9, d9, d1\n\t"
      "vadd.f64 d10, d10, d2\n\t"
      "vadd.f64 d11, d11, d3\n\t"
      "vadd.f64 d12, d12, d4\n\t"
      "vadd.f64 d13, d13, d5\n\t"
      "vadd.f64 d14, d14, d6\n\t"
      "vadd.f64 d15, d15, d7\n\t"
      "subs %[rounds], %[rounds], #1\n\t"
      "beq 2f\n\t"
      "lsls %[low], %[rounds], %[call_shift]\n\t"
      "bne 1b\n\t"
      "svc %[call]\n\t"
      "b 1b\n\t"
      "2:\n\t"
      "vstmia %[out], {d8-d15}\n\t"
      : [rounds] "+r"(rounds), [low] "=&r"(low)
      : [call_shift] "I"(32 - CALL_EVERY_LOG2), [call] "I"(SVC_TICKS), [fpscr] "r"(FPSCR_RMODE_RZ),
        [step] "r"(double_lanes.step), [start] "r"(double_lanes.start), [out] "r"(lanes)
      : "s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9", "s10", "s11", "s12", "s13",
        "s14", "s15", "s16", "s17", "s18", "s19", "s20", "s21", "s22", "s23", "s24", "s25", "s26",
        "s27", "s28", "s29", "s30", "s31", "r0", "cc", "memory");
}

}  // namespace rtos
