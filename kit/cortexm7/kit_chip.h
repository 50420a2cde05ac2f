// What the chip kit's sources share: the vector table's RAM copy, and the kit-internal calls
// between kernel, system time and drivers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hw/irq.h"
#include "kit/kernel.h"

// The vector table's ITCM copy ends at the highest line irqInit enables (MDMA): the NVIC enables
// no line at reset and only irqInit sets enable bits, so no later entry can be taken.
constexpr uint32_t RAM_VECTOR_COUNT = EXC_IRQ0 + MDMA_IRQn + 1;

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
