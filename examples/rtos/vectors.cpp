// The scheduler's vector table; examples/app/app_start.cpp takes the image from the hand-off to
// main.
#include <cstdint>

#include "app_start.h"

extern "C" {
extern uint32_t __stack_end__[];
void Fault_Handler();
void MemManage_Handler();
void SVC_Handler();
void PendSV_Handler();
void SysTick_Handler();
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

// main does not return; should it, the board stops here.
extern "C" [[noreturn]] void app_returned() {
  for (;;) {
  }
}
