// The work of the two FP threads, also read by the host test that computes the same sums: lane k
// starts at k and adds 1/(k + 3) a fixed number of times, in single precision rounding to
// nearest and in double precision rounding towards zero. Every FP register holds a lane or its
// addend for the whole loop, across preemption and the loop's own kernel calls, so a switch or a
// return that loses one register, or FPSCR, changes a result.
#pragma once

#include <cstdint>

namespace rtos {

inline constexpr uint32_t SINGLE_LANES = 16;  // S16-S31; their addends in S0-S15
inline constexpr uint32_t DOUBLE_LANES = 8;   // D8-D15; their addends in D0-D7
inline constexpr uint32_t SINGLE_ROUNDS = 400'000;
inline constexpr uint32_t DOUBLE_ROUNDS = 800'000;

template <class T>
constexpr T lane_start(uint32_t k) {
  return static_cast<T>(k);
}
template <class T>
constexpr T lane_step(uint32_t k) {
  return T{1} / static_cast<T>(k + 3);
}

}  // namespace rtos
