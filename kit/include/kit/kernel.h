// The kernel calls the firmware makes: system time, one-shot virtual timers, thread sleep and
// the kernel lock. One header for both kits; kit/cortexm7 runs them on the chip, kit/host in a
// Linux process on a virtual clock.
#pragma once

#include <cstdint>

// System time counts at 1 MHz: one tick is 1 us, 1 ms is 1000 ticks. It wraps at 32 bits.
using systime_t = uint32_t;
using sysinterval_t = uint32_t;

constexpr uint32_t CH_CFG_ST_FREQUENCY = 1000000;

struct ch_virtual_timer;
using vtfunc_t = void (*)(ch_virtual_timer* vtp, void* p);

// A one-shot virtual timer. `next` is null while the timer is not armed; an armed timer sits in
// the kernel's list, ordered by deadline.
struct ch_virtual_timer {
  ch_virtual_timer* next;
  systime_t deadline;
  vtfunc_t func;
  void* par;
};
using virtual_timer_t = ch_virtual_timer;

// Time now, in ticks. Callable from any context.
systime_t chVTGetSystemTimeX();

// Marks a timer object as not armed.
void chVTObjectInit(virtual_timer_t* vtp);

// I-class calls: only with the kernel lock held.
bool chVTIsArmedI(const virtual_timer_t* vtp);
// Arms the timer to call func(vtp, par) once, delay ticks from now (delay > 0). The callback runs
// in the system timer's interrupt, outside the kernel lock.
void chVTDoSetI(virtual_timer_t* vtp, sysinterval_t delay, vtfunc_t func, void* par);
// Disarms an armed timer.
void chVTDoResetI(virtual_timer_t* vtp);

// Suspends the calling thread for the given number of ticks; timers and interrupts go on.
void chThdSleep(sysinterval_t ticks);

// The kernel lock: masks every device interrupt of this system (BASEPRI 0x30 on the chip).
void chSysLock();
void chSysUnlock();
