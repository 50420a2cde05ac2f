// What the chip kit's sources share: interrupt numbers, the few register facts common/regs.h
// does not carry, and the kit-internal calls between kernel, system time and drivers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kit/kernel.h"

// Interrupt lines (vector entry = IRQ_ENTRY_BASE + line).
constexpr uint32_t IRQ_ENTRY_BASE = 16;
constexpr uint32_t EXTI0_IRQn = 6;  // EXTI0..EXTI4 are lines 6..10
constexpr uint32_t EXTI9_5_IRQn = 23;
constexpr uint32_t EXTI15_10_IRQn = 40;
constexpr uint32_t TIM5_IRQn = 50;
constexpr uint32_t UART7_IRQn = 82;
constexpr uint32_t UART8_IRQn = 83;
constexpr uint32_t MDMA_IRQn = 122;

// The vector table's ITCM copy ends at the highest line irqInit enables (MDMA): the NVIC enables
// no line at reset and only irqInit sets enable bits, so no later entry can be taken.
constexpr uint32_t RAM_VECTOR_COUNT = IRQ_ENTRY_BASE + MDMA_IRQn + 1;

// Register facts used only by the kit.
constexpr uint32_t EXTI_C1PR1 = 0x58000088;  // pending bits of lines 0..31 (write 1 clears)
constexpr uint32_t TIM_EGR_CC1G = 1u << 1;   // software compare-1 event: sets CC1IF
constexpr uint32_t USART_ISR_IDLE = 1u << 4;
constexpr uint32_t USART_CR1_IDLEIE = 1u << 4;
constexpr uint32_t DBGMCU_APB1LFZ1_TIM5 = 1u << 3;  // TIM5 halts while the core is halted

// System time (st_lld.cpp): TIM5's counter and its compare channel 1 as the alarm.
systime_t st_lld_get_counter();
// Arms the alarm for time t. An alarm whose time has already come fires at once.
void st_lld_set_alarm(systime_t t);
void st_lld_stop_alarm();
// Clears the flags of a TIM5 interrupt; true when it was the alarm.
bool st_lld_take_alarm();

// Main thread only: waits in low power while *word == value, for at most timeout ticks.
// Returns true when *word differs (at once, without waiting, if it already does); a timeout of 0
// never waits. The word is changed by interrupt handlers.
bool kernel_wait_while(const size_t* word, size_t value, sysinterval_t timeout);

// Device interrupt bodies, called by the vector handlers.
struct SerialDriver;
void sd_serve_interrupt(SerialDriver* sdp);
void exti_serve_interrupt(uint32_t lines);
