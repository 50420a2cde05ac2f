// What the fault handlers saw last, and where they resume: past the faulting instruction by
// default, or at an address the program names before it provokes the fault.
#pragma once

#include <stdint.h>

struct fault_capture {
  uint32_t count;  // faults taken since fault_clear()
  uint32_t exc;    // IPSR in the handler
  uint32_t cfsr, hfsr, mmfar, bfar;
  uint32_t pc;  // the stacked PC
};

extern volatile struct fault_capture fault;

// 0: resume past the faulting instruction; RESUME_AT_LR: at the stacked LR (a call that
// faulted at its target); otherwise this address, in Thumb state. A fault whose frame is not in
// RAM (a stacking fault) resumes in Thread mode on a good process stack, at this address.
#define RESUME_AT_LR 1u
extern volatile uint32_t fault_resume;

void fault_clear(void);
// Records NAME.exc, .cfsr, .hfsr, .mmfar and .bfar (when valid), and .pc as the stacked PC's
// distance from EXPECTED_PC (when a fault was taken).
void rec_fault(const char* name, uint32_t expected_pc);
// The fault handlers' common entry (vectors 3 to 6).
void fault_entry(void);
