// The processor clock of the emulated core: one instruction a cycle. Everything that counts
// core cycles (the virtual clock, SysTick) takes it from here.
#pragma once

#include <cstdint>

namespace emu {

inline constexpr uint64_t CORE_HZ = 400'000'000;
inline constexpr uint64_t PS_PER_CORE_CYCLE = 1'000'000'000'000 / CORE_HZ;
static_assert(PS_PER_CORE_CYCLE * CORE_HZ == 1'000'000'000'000, "a whole number of picoseconds");

}  // namespace emu
