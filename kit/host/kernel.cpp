// The kernel's host port: the virtual timers' alarm and the system time on the kit's virtual
// clock, thread sleep as a wait in virtual time, and the kernel lock with its calling rules
// checked.
#include "kit/kernel.h"

#include "kit/core/port.h"
#include "kit/host/host_state.h"

using kit::host::detail::active;
using kit::host::detail::kit_error;

systime_t port_get_time() {
  auto& h = active("chVTGetSystemTimeX");
  h.check_alive();
  return h.ticks();
}

void port_set_alarm(systime_t t) {
  active("port_set_alarm").set_alarm(t);
}

void port_stop_alarm() {
  active("port_stop_alarm").stop_alarm();
}

void kit_check_failed(const char* message) {
  kit_error("%s", message);
}

void kit_check_locked(const char* caller) {
  auto& h = active(caller);
  h.check_alive();
  if (!h.locked()) kit_error("%s without the kernel lock held", caller);
}

void chThdSleep(sysinterval_t ticks) {
  auto& h = active("chThdSleep");
  if (h.locked()) kit_error("chThdSleep with the kernel lock held");
  if (h.in_callback()) kit_error("chThdSleep inside a timer callback");
  h.wait_until(h.now() + kit::host::us(ticks), [] { return false; });
}

void chSysLock() {
  active("chSysLock").lock();
}

void chSysUnlock() {
  active("chSysUnlock").unlock();
}
