// From the bootloader's hand-off (or a reset) to main: the stack, the floating-point unit, .data
// and .bss, static constructors.
#include "app_start.h"

#include <cstdint>

#include "hw/mmio.h"
#include "hw/regs.h"

extern "C" {
extern const uint32_t __data_load__[];
extern uint32_t __data_base__[], __data_end__[];
extern uint32_t __bss_base__[], __bss_end__[];
extern void (*const __init_array_base__[])();
extern void (*const __init_array_end__[])();

[[noreturn]] void startup_finish();
// The application's main, which C++ code may not call by that name.
int app_main() __asm__("main");
}

// The bootloader enters on the process stack with PSP = MSP; a reset enters on MSP. Either way
// the program runs on MSP from the top of its own stack, so an exception frame never lands on
// the live stack through the other pointer (a scheduler's threads then run on their own process
// stacks).
extern "C" [[noreturn]] __attribute__((naked)) void Reset_Handler() {
  __asm__ volatile(
      "ldr r0, =__stack_end__\n\t"
      "msr msp, r0\n\t"
      "movs r0, #0\n\t"  // privileged thread mode on MSP, no floating-point context
      "msr control, r0\n\t"
      "isb\n\t"
      "b startup_finish\n\t"
      ".ltorg\n\t");
}

// Called from the start-up assembly only: used, so that link-time optimization keeps it.
extern "C" [[noreturn, gnu::used]] void startup_finish() {
  mmio_set_bits(SCB_CPACR, CPACR_CP10_CP11_FULL);
  mmio_dsb();
  mmio_isb();
  const uint32_t* src = __data_load__;
  for (uint32_t* p = __data_base__; p < __data_end__;) *p++ = *src++;
  for (uint32_t* p = __bss_base__; p < __bss_end__;) *p++ = 0;
  for (auto* f = __init_array_base__; f < __init_array_end__; f++) (*f)();
  app_main();
  app_returned();
}
