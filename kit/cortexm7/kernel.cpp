// The kernel's chip port: one thread (main, on the process stack), the virtual timers' alarm on
// TIM5, thread sleep with WFI, and the kernel lock as BASEPRI.
#include "kit/kernel.h"

#include "kit/core/port.h"
#include "kit/cortexm7/kit_chip.h"
#include "kit/cpu.h"
#include "kit/placement.h"

namespace {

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

KIT_ITCM_CODE systime_t port_get_time() {
  return st_lld_get_counter();
}

KIT_ITCM_CODE void port_set_alarm(systime_t t) {
  st_lld_set_alarm(t);
}

KIT_ITCM_CODE void port_stop_alarm() {
  st_lld_stop_alarm();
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
