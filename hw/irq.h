// Exception numbers of the Cortex-M7 and the interrupt lines of the STM32H743 this system uses.
// An interrupt line n is exception EXC_IRQ0 + n, the vector table's entry of that number.
#pragma once

#include <cstdint>

enum : uint32_t {
  EXC_NMI = 2,
  EXC_HARDFAULT = 3,
  EXC_MEMMANAGE = 4,
  EXC_BUSFAULT = 5,
  EXC_USAGEFAULT = 6,
  EXC_SVCALL = 11,
  EXC_PENDSV = 14,
  EXC_SYSTICK = 15,
  EXC_IRQ0 = 16,
};

// Interrupt lines.
constexpr uint32_t IRQ_COUNT = 150;
constexpr uint32_t EXTI0_IRQn = 6;  // EXTI0..EXTI4 are lines 6..10
constexpr uint32_t EXTI9_5_IRQn = 23;
constexpr uint32_t EXTI15_10_IRQn = 40;
constexpr uint32_t TIM5_IRQn = 50;
constexpr uint32_t UART7_IRQn = 82;
constexpr uint32_t UART8_IRQn = 83;
constexpr uint32_t MDMA_IRQn = 122;
