// One-shot virtual timers: armed timers in a deadline-ordered list on the port's alarm, which is
// always set for the head or later. On the chip the list runs from ITCM, as the system timer's
// interrupt serves it.
#include "kit/core/timers.h"

#include "kit/core/port.h"
#include "kit/kernel.h"
#include "kit/placement.h"

namespace {

// Delays are kept between these bounds: below two ticks the alarm could be set for a time the
// counter passes while it is being written; above 2^31 - 1 deadlines no longer compare.
constexpr sysinterval_t VT_MIN_DELAY = 2;
constexpr sysinterval_t VT_MAX_DELAY = 0x7FFFFFFF;

// Armed timers in deadline order, ending at vt_end; a timer's next is null only while it is
// not armed.
ch_virtual_timer vt_end;
ch_virtual_timer* vt_head = &vt_end;

// Ticks from now to the deadline: negative once it is due, across the counter's wrap.
KIT_ITCM_CODE int32_t vt_remaining(const ch_virtual_timer* vtp, systime_t now) {
  return static_cast<int32_t>(vtp->deadline - now);
}

bool vt_listed(const ch_virtual_timer* vtp) {
  for (const ch_virtual_timer* t = vt_head; t != &vt_end; t = t->next) {
    if (t == vtp) return true;
  }
  return false;
}

}  // namespace

KIT_ITCM_CODE systime_t chVTGetSystemTimeX() {
  return port_get_time();
}

void chVTObjectInit(virtual_timer_t* vtp) {
  KIT_CHECK(!vt_listed(vtp), "chVTObjectInit on an armed timer would corrupt the timer list");
  vtp->next = nullptr;
}

KIT_ITCM_CODE bool chVTIsArmedI(const virtual_timer_t* vtp) {
  KIT_CHECK_LOCKED("chVTIsArmedI");
  return vtp->next != nullptr;
}

KIT_ITCM_CODE void chVTDoSetI(virtual_timer_t* vtp, sysinterval_t delay, vtfunc_t func, void* par) {
  KIT_CHECK_LOCKED("chVTDoSetI");
  KIT_CHECK(delay != 0, "chVTDoSetI with a delay of 0");
  KIT_CHECK(vtp->next == nullptr,
            "chVTDoSetI on a timer that is armed (or was never set up by chVTObjectInit)");
  if (delay < VT_MIN_DELAY) delay = VT_MIN_DELAY;
  if (delay > VT_MAX_DELAY) delay = VT_MAX_DELAY;
  const systime_t now = port_get_time();
  vtp->deadline = now + delay;
  vtp->func = func;
  vtp->par = par;

  // After every timer due no later: timers with one deadline fire in the order they were set.
  ch_virtual_timer** link = &vt_head;
  while (*link != &vt_end && vt_remaining(*link, now) <= static_cast<int32_t>(delay)) {
    link = &(*link)->next;
  }
  vtp->next = *link;
  *link = vtp;
  if (vt_head == vtp) port_set_alarm(vtp->deadline);
}

// The alarm stays set for a removed head; when it fires it is moved to the new head.
KIT_ITCM_CODE void chVTDoResetI(virtual_timer_t* vtp) {
  KIT_CHECK_LOCKED("chVTDoResetI");
  KIT_CHECK(vtp->next != nullptr, "chVTDoResetI on a timer that is not armed");
  for (ch_virtual_timer** link = &vt_head; *link != &vt_end; link = &(*link)->next) {
    if (*link == vtp) {
      *link = vtp->next;
      vtp->next = nullptr;
      return;
    }
  }
  KIT_CHECK(false, "chVTDoResetI on a timer that is not in the timer list");
}

KIT_ITCM_CODE void vt_serve_alarm() {
  chSysLock();
  for (;;) {
    ch_virtual_timer* vtp = vt_head;
    if (vtp == &vt_end) {
      port_stop_alarm();
      break;
    }
    if (vt_remaining(vtp, port_get_time()) > 0) {
      port_set_alarm(vtp->deadline);
      break;
    }
    vt_head = vtp->next;
    vtp->next = nullptr;
    // Callbacks run outside the lock; they may arm timers again.
    chSysUnlock();
    vtp->func(vtp, vtp->par);
    chSysLock();
  }
  chSysUnlock();
}
