// The board's LEDs by index: only STATUS_LED (PD10, lit when low) has a pin.
#include "bootloader/support.h"
#include "hw/mmio.h"
#include "hw/regs.h"
#include "kit/placement.h"

namespace {
constexpr uint32_t STATUS_LED_PIN = 1u << 10;
constexpr uint32_t BSRR_RESET_SHIFT = 16;
}  // namespace

void led_on(uint32_t led) {
  if (led == STATUS_LED) {
    mmio_write32(GPIOD_BSRR, STATUS_LED_PIN << BSRR_RESET_SHIFT);
  }
}

void led_off(uint32_t led) {
  if (led == STATUS_LED) {
    mmio_write32(GPIOD_BSRR, STATUS_LED_PIN);
  }
}

// Read-modify-write of ODR: only the tick callback calls this, and nothing preempts it.
KIT_ITCM_CODE void led_toggle(uint32_t led) {
  if (led == STATUS_LED) {
    mmio_write32(GPIOD_ODR, mmio_read32(GPIOD_ODR) ^ STATUS_LED_PIN);
  }
}
