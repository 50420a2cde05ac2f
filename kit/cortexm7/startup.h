// The start-up steps that Reset_Handler calls between its own core-register steps.
#pragma once

#include <cstdint>

// SCB_VTOR, then the floating-point unit: FPCCR, CPACR, FPSCR, FPDSCR.
extern "C" void startup_core_init(uint32_t vectors);
// Invalidates and enables the instruction cache, then the data cache.
extern "C" void __cpu_init();
// No RAM areas beyond .data and .bss: cleans the data cache and invalidates the instruction cache.
extern "C" void __init_ram_areas();
