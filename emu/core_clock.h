// The processor clock of the emulated core: one instruction a cycle, at the CPU clock the chip's
// RCC gives (sys_ck / D1CPRE). Everything that counts core cycles (the virtual clock, SysTick)
// takes the cycle's length from here.
#pragma once

#include <cstdint>

namespace emu {

// HSI, the clock the core runs on from every reset until the firmware switches.
inline constexpr uint64_t RESET_CORE_HZ = 64'000'000;

// A cycle at hz in picoseconds, to the nearest (the CPU clocks the board uses, 64 and
// 400 MHz, are whole numbers of picoseconds).
constexpr uint64_t ps_per_cycle(uint64_t hz) {
  return (1'000'000'000'000 + hz / 2) / hz;
}
static_assert(ps_per_cycle(RESET_CORE_HZ) == 15'625 && ps_per_cycle(400'000'000) == 2'500);

}  // namespace emu
