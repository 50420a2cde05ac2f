// Start-up of the chip's drivers and of the kernel, in the order the start-up hooks call them.
// kit/cortexm7 implements these for the chip; the board supplies boardInit.
#pragma once

// The clock plan: power, oscillators, PLLs, bus dividers, kernel clock selections, flash wait
// states and the switch to PLL1, each wait polling its ready flag. Runs before RAM is set up.
void stm32_clock_init();

// Peripheral resets, then the interrupt priorities (irqInit).
void hal_lld_init();

// Writes each device interrupt's priority, clears its pending bit and enables it.
void irqInit();

// The system time: TIM5 counting at 1 MHz over 32 bits, compare channel 1 left off.
void stInit();

// hal_lld_init, the serial driver objects (sdInit), boardInit, stInit. Interrupts stay masked.
void halInit();

// The board's hook inside halInit.
void boardInit();

// Starts the kernel: priority grouping and the kernel's exception priorities, then interrupts
// open (PRIMASK 0) with the kernel lock released (BASEPRI 0). The caller becomes the main thread.
void chSysInit();

// The board's start-up hooks, called by the start-up code with interrupts masked: the early one
// before RAM is initialised (it may use read-only data only), the late one just before main.
extern "C" void __early_init();
extern "C" void __late_init();
