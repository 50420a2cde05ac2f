// What the kit core asks of the port it is built into (kit/cortexm7 on the chip, kit/host in a
// host process), and the checks of the kernel's calling rules the core makes. The host kit
// aborts with the check's message when a rule is broken; on the chip the checks compile to
// nothing, their conditions unevaluated.
#pragma once

#include <cstdint>

#include "board/board_config.h"
#include "kit/kernel.h"

// The kernel lock level: masks the lock's priority and every lower one.
constexpr uint32_t KERNEL_LOCK_BASEPRI = IRQ_PRIORITY_KERNEL_LOCK << 4;

// The system time under the virtual timers, in ticks.
systime_t port_get_time();
// Arms the alarm for time t; an alarm whose time has already come fires at once. A fired alarm
// has the port call vt_serve_alarm from the system timer's interrupt.
void port_set_alarm(systime_t t);
void port_stop_alarm();

#if defined(__arm__)
#define KIT_CHECK(ok, message) static_cast<void>(sizeof(!(ok)))
#define KIT_CHECK_LOCKED(caller) static_cast<void>(0)
#else
// Ends the process with the message: a firmware bug.
[[noreturn]] void kit_check_failed(const char* message);
// The I-class rule: the kernel lock is held by the caller.
void kit_check_locked(const char* caller);
#define KIT_CHECK(ok, message) ((ok) ? static_cast<void>(0) : kit_check_failed(message))
#define KIT_CHECK_LOCKED(caller) kit_check_locked(caller)
#endif
