/*
 * Latches RCC_RSR in one static word, where zero means not yet latched; the watchdog query latches
 * it itself.
 */
#include "common/watchdog.h"

#include <cstdint>

#include "hw/mmio.h"
#include "hw/regs.h"

namespace {

uint32_t reset_reason;

}  // namespace

void stm32_watchdog_save_reason() {
  if (reset_reason == 0) {
    reset_reason = mmio_read32(RCC_RSR);
  }
}

bool stm32_was_watchdog_reset() {
  stm32_watchdog_save_reason();
  return (reset_reason & RCC_RSR_IWDG1RSTF) != 0;
}
