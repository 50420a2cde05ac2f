// The reset cause, latched once from RCC_RSR.
#pragma once

// Copies RCC_RSR the first time it is called with a non-zero value; later calls keep the copy.
void stm32_watchdog_save_reason();
// True when the latched reset cause shows a reset by independent watchdog 1.
bool stm32_was_watchdog_reset();
