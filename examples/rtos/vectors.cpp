// From the bootloader's hand-off (or a reset) to main: the vector table, the stack, the
// floating-point unit, .data and .bss, static constructors.
#include <cstdint>

#include "hw/mmio.h"
#include "hw/regs.h"

extern "C" {
extern uint32_t __stack_end__[];
extern const uint32_t __data_load__[];
extern uint32_t __data_base__[], __data_end__[];
extern uint32_t __bss_base__[], __bss_end__[];
extern void (*const __init_array_base__[])();
extern void (*const __init_array_end__[])();

[[noreturn]] void Reset_Handler();
[[noreturn]] void startup_finish();
void Fault_Handler();
void MemManage_Handler();
void SVC_Handler();
void PendSV_Handler();
void SysTick_Handler();
// The application's main, which C++ code may not call by that name.
int app_main() __asm__("main");
}

using handler_t = void (*)();

struct vector_table {
  const uint32_t* initial_sp;
  handler_t handlers[15];
};

// No interrupt line is used, so the table holds the 16 system entries only. Entries 7 to 10 and
// 13 are reserved and hold 0: the bootloader refuses an image with an erased word among the
// first eight.
extern "C" __attribute__((section(".vectors"), used)) const vector_table app_vectors = {
    __stack_end__,
    {
        Reset_Handler,      // 1 reset
        Fault_Handler,      // 2 NMI
        Fault_Handler,      // 3 hard fault
        MemManage_Handler,  // 4 memory management fault
        Fault_Handler,      // 5 bus fault
        Fault_Handler,      // 6 usage fault
        nullptr,            // 7
        nullptr,            // 8
        nullptr,            // 9
        nullptr,            // 10
        SVC_Handler,        // 11 supervisor call
        Fault_Handler,      // 12 debug monitor
        nullptr,            // 13
        PendSV_Handler,     // 14 PendSV
        SysTick_Handler,    // 15 SysTick
    },
};

// The bootloader enters on the process stack with PSP = MSP; a reset enters on MSP. Either way
// main runs privileged on MSP from the top of its own stack, which the handlers keep once the
// threads run on their process stacks.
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
  for (;;) {
  }
}
