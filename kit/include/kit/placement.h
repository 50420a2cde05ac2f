// Code that must stay readable while a flash bank programs or erases.
//
// A read of a flash bank waits while that bank programs or erases, and the bootloader's code
// shares bank 1 with the application area. What the tick and the UART interrupts run (the
// handlers, and everything they call) is therefore placed in ITCM, copied there by the start-up
// code before interrupts are enabled, so those interrupts keep their timing during a flash
// operation. The host build has no such memory.
#pragma once

#if defined(H7_ON_CHIP)
#define KIT_ITCM_CODE [[gnu::section(".itcm_text")]]
#else
#define KIT_ITCM_CODE
#endif

// A function a debugger breaks on by name: on the chip it is kept whole under that name, neither
// inlined into its caller nor cloned by link-time optimisation. The host build renames the
// bootloader's entry anyway, and clang knows no `noclone`.
#if defined(H7_ON_CHIP)
#define KIT_DEBUGGER_ENTRY [[gnu::noinline, gnu::noclone]]
#else
#define KIT_DEBUGGER_ENTRY
#endif
