// The status LED mode and the 1 ms tick that blinks it and counts the two countdowns down.
#include "bootloader/bl_protocol.h"
#include "bootloader/bl_session.h"
#include "bootloader/support.h"
#include "kit/kernel.h"
#include "kit/placement.h"

volatile uint32_t timer[2];

// The current LED mode, named like its type. Written only by led_set on the main thread; the
// tick only reads it.
static led_state led_state;

namespace {

constexpr uint32_t TIMER_TIMEOUT = 0;
constexpr uint32_t TIMER_LED = 1;
constexpr uint32_t LED_BLINK_MS = 50;
constexpr sysinterval_t TICK_INTERVAL = 1000;  // 1 ms of the 1 MHz system time

virtual_timer_t systick_vt;

KIT_ITCM_CODE void sys_tick_handler(virtual_timer_t*, void*);

// Re-arming comes first in the callback, so the next call is due 1 ms after this one began.
KIT_ITCM_CODE void systick_arm() {
  chSysLock();
  if (chVTIsArmedI(&systick_vt)) {
    chVTDoResetI(&systick_vt);
  }
  chVTDoSetI(&systick_vt, TICK_INTERVAL, sys_tick_handler, nullptr);
  chSysUnlock();
}

KIT_ITCM_CODE void sys_tick_handler(virtual_timer_t*, void*) {
  systick_arm();

  // The main thread only stores to the counters; read-modify-write happens here alone, and a
  // counter at 0 stays 0.
  if (timer[TIMER_TIMEOUT] != 0) {
    timer[TIMER_TIMEOUT] = timer[TIMER_TIMEOUT] - 1;
  }
  if (timer[TIMER_LED] != 0) {
    timer[TIMER_LED] = timer[TIMER_LED] - 1;
  }
  if (led_state == LED_BLINK && timer[TIMER_LED] == 0) {
    led_toggle(STATUS_LED);
    timer[TIMER_LED] = LED_BLINK_MS;
  }
}

}  // namespace

void systick_init() {
  chVTObjectInit(&systick_vt);
  systick_arm();
}

void led_set(enum led_state state) {
  led_state = state;
  switch (state) {
    case LED_BLINK:
      // The next tick toggles at once and the rhythm starts from there.
      timer[TIMER_LED] = 0;
      break;
    case LED_ON:
      led_on(STATUS_LED);
      break;
    case LED_OFF:
      led_off(STATUS_LED);
      break;
  }
}
