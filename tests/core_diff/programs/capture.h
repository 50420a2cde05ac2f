// A handler for any exception that records what its entry looked like: the exception number,
// EXC_RETURN, the frame (where, and its stacked R0, PC and xPSR), ICSR, CONTROL and NVIC_IABR0,
// then runs the hook the program set for that exception.
#pragma once

#include <stdint.h>

#include "vectors.h"

struct capture_event {
  uint32_t exc, exc_return, frame, r0, pc, xpsr, icsr, control, iabr0;
};

enum { CAPTURE_EVENTS = 8 };
extern volatile struct capture_event capture_events[CAPTURE_EVENTS];
extern volatile uint32_t capture_count;
extern void (*volatile capture_hook[VECTORS])(void);

void capture_entry(void);
void capture_clear(void);
// Records NAME.COUNT, then for each event NAME.I.exc, .exc_return, .xpsr (its T, alignment, IT
// and IPSR bits), .icsr (VECTACTIVE, RETTOBASE, VECTPENDING, ISRPENDING), .control, .iabr0, and
// for the first event .frame (SP_BEFORE minus the frame's address: the frame's size) and .pc
// (the stacked PC minus EXPECTED_PC).
void rec_events(const char* name, uint32_t sp_before, uint32_t expected_pc);
