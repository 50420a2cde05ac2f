// The virtual-timer list's entry for the port's system-timer interrupt.
#pragma once

// Calls every due timer, each outside the kernel lock, then arms the alarm for the next one or
// stops it when none is left.
void vt_serve_alarm();
