// The example application's vector table; app_start.cpp takes it from the hand-off to main.
//
// Interrupts stay masked (PRIMASK 1, as the bootloader leaves it) for the whole run, so the
// table holds the 16 system entries only; every fault ends in fault_handler.
#include <cstdint>

#include "app_start.h"

extern "C" {
extern uint32_t __stack_end__[];
[[noreturn]] void fault_handler();
}

using handler_t = void (*)();

struct vector_table {
  const uint32_t* initial_sp;
  handler_t handlers[15];
};

// Entries 7 to 10 and 13 are reserved and hold 0: the bootloader refuses an image with an
// erased word among the first eight.
extern "C" __attribute__((section(".vectors"), used)) const vector_table app_vectors = {
    __stack_end__,
    {
        Reset_Handler,  // 1 reset
        fault_handler,  // 2 NMI
        fault_handler,  // 3 hard fault
        fault_handler,  // 4 memory management fault
        fault_handler,  // 5 bus fault
        fault_handler,  // 6 usage fault
        nullptr,        // 7
        nullptr,        // 8
        nullptr,        // 9
        nullptr,        // 10
        fault_handler,  // 11 supervisor call
        fault_handler,  // 12 debug monitor
        nullptr,        // 13
        fault_handler,  // 14 PendSV
        fault_handler,  // 15 SysTick
    },
};

extern "C" [[noreturn]] void fault_handler() {
  for (;;) {
  }
}

extern "C" [[noreturn]] void app_returned() {
  fault_handler();
}
