// The kernel on the chip: one thread (main, on the process stack), one-shot virtual timers on
// the TIM5 alarm, thread sleep with WFI, and the kernel lock as BASEPRI.
#include "kit/kernel.h"

#include "board/board_config.h"
#include "common/mmio.h"
#include "common/regs.h"
#include "kit/cortexm7/kit_chip.h"
#include "kit/cpu.h"
#include "kit/hal.h"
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

// Ticks from now to the deadline: negative once it is due.
KIT_ITCM_CODE int32_t vt_remaining(const ch_virtual_timer* vtp, systime_t now) {
  return static_cast<int32_t>(vtp->deadline - now);
}

KIT_ITCM_CODE void wake_expired(virtual_timer_t*, void* p) {
  *static_cast<bool*>(p) = true;
}

}  // namespace

KIT_ITCM_CODE void chSysLock() {
  cpu_set_basepri(KERNEL_LOCK_BASEPRI);
}

KIT_ITCM_CODE void chSysUnlock() {
  cpu_set_basepri(0);
}

void chSysInit() {
  mmio_write32(SCB_AIRCR, SCB_AIRCR_VECTKEY | (3u << SCB_AIRCR_PRIGROUP_Pos));
  mmio_write32(SCB_SHPR2, (IRQ_PRIORITY_SVCALL << 4) << 24);
  mmio_write32(SCB_SHPR3, (IRQ_PRIORITY_PENDSV << 4) << 16);
  chSysLock();
  cpu_enable_irq();
  chSysUnlock();
}

KIT_ITCM_CODE systime_t chVTGetSystemTimeX() {
  return st_lld_get_counter();
}

void chVTObjectInit(virtual_timer_t* vtp) {
  vtp->next = nullptr;
}

KIT_ITCM_CODE bool chVTIsArmedI(const virtual_timer_t* vtp) {
  return vtp->next != nullptr;
}

KIT_ITCM_CODE void chVTDoSetI(virtual_timer_t* vtp, sysinterval_t delay, vtfunc_t func, void* par) {
  if (delay < VT_MIN_DELAY) delay = VT_MIN_DELAY;
  if (delay > VT_MAX_DELAY) delay = VT_MAX_DELAY;
  const systime_t now = st_lld_get_counter();
  vtp->deadline = now + delay;
  vtp->func = func;
  vtp->par = par;

  ch_virtual_timer** link = &vt_head;
  while (*link != &vt_end && vt_remaining(*link, now) <= static_cast<int32_t>(delay)) {
    link = &(*link)->next;
  }
  vtp->next = *link;
  *link = vtp;
  if (vt_head == vtp) st_lld_set_alarm(vtp->deadline);
}

// The alarm stays set for a removed head; when it fires it is moved to the new head.
KIT_ITCM_CODE void chVTDoResetI(virtual_timer_t* vtp) {
  for (ch_virtual_timer** link = &vt_head; *link != &vt_end; link = &(*link)->next) {
    if (*link == vtp) {
      *link = vtp->next;
      vtp->next = nullptr;
      return;
    }
  }
}

KIT_ITCM_CODE void vt_serve_alarm() {
  chSysLock();
  for (;;) {
    ch_virtual_timer* vtp = vt_head;
    if (vtp == &vt_end) {
      st_lld_stop_alarm();
      break;
    }
    if (vt_remaining(vtp, st_lld_get_counter()) > 0) {
      st_lld_set_alarm(vtp->deadline);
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

bool kernel_wait_while(const size_t* word, size_t value, sysinterval_t timeout) {
  cpu_disable_irq();
  bool changed = *word != value;
  cpu_enable_irq();
  if (changed || timeout == 0) return changed;

  bool expired = false;
  virtual_timer_t vt;
  chVTObjectInit(&vt);
  chSysLock();
  chVTDoSetI(&vt, timeout, wake_expired, &expired);
  chSysUnlock();

  // Tested with PRIMASK set, so an interrupt that comes after the test still ends the WFI.
  for (;;) {
    cpu_disable_irq();
    changed = *word != value;
    if (changed || expired) break;
    cpu_wfi();
    cpu_enable_irq();
  }
  cpu_enable_irq();

  if (changed) {
    chSysLock();
    if (chVTIsArmedI(&vt)) chVTDoResetI(&vt);
    chSysUnlock();
  }
  return changed;
}

void chThdSleep(sysinterval_t ticks) {
  const size_t unchanging = 0;
  kernel_wait_while(&unchanging, 0, ticks);
}
