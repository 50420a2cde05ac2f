// The 1 kHz SysTick tick from the 400 MHz core clock, and what it measures of itself: the
// spacing of consecutive ticks on TIM5 (1 MHz), and the lazy FP state of the frames it preempts.
#pragma once

#include <cstdint>

namespace rtos {

struct TickStats {
  uint32_t spacing_min_us, spacing_max_us;
  // Ticks that preempted code with FP context (an extended frame), and how many of those found
  // the lazy state wrong: FPCCR.LSPACT clear, or FPCAR not the frame's S0 slot.
  uint32_t fp_frames, lazy_mismatches;
};

// Starts TIM5 at 1 MHz and SysTick at 1 kHz; the SysTick exception is enabled.
void tick_start();
uint32_t tick_count();
TickStats tick_stats();

}  // namespace rtos
