// The fault handlers: capture the fault status registers and the stacked frame, clear the
// status, and return past the fault (B1.5.6 stack frame, B3.2 status registers).
#include "fault.h"

#include "record.h"
#include "scs.h"

volatile struct fault_capture fault;
volatile uint32_t fault_resume;

enum { FAULT_STORM = 64 };

void fault_clear(void) {
  fault.count = 0;
  fault.exc = 0;
  fault.cfsr = fault.hfsr = fault.mmfar = fault.bfar = 0;
  fault.pc = 0;
  fault_resume = 0;
}

static uint32_t instruction_size(uint32_t pc) {
  const uint16_t first = *(const volatile uint16_t*)(pc & ~1u);
  return (first >> 11) >= 0x1D ? 4u : 2u;
}

extern uint32_t __ram_start__[], __ram_end__[];
static uint32_t recovery_stack[16] __attribute__((aligned(8)));

// A frame outside RAM (a stacking fault on a bad PSP): a frame that resumes in Thread mode is
// built on a good process stack instead.
static uint32_t* recovery_frame(void) {
  uint32_t* frame = recovery_stack + 8;
  for (int i = 0; i < 8; ++i) frame[i] = 0;
  __asm volatile("msr psp, %0" ::"r"(frame));
  return frame;
}

void fault_record(uint32_t* frame) {
  const int in_ram = frame >= __ram_start__ && frame + 8 <= __ram_end__;
  uint32_t ipsr;
  __asm volatile("mrs %0, ipsr" : "=r"(ipsr));
  fault.count++;
  fault.exc = ipsr & 0x1FFu;
  fault.cfsr = CFSR;
  fault.hfsr = HFSR;
  fault.mmfar = MMFAR;
  fault.bfar = BFAR;
  if (!in_ram) frame = recovery_frame();
  fault.pc = frame[6];
  CFSR = fault.cfsr;
  HFSR = fault.hfsr;
  if (fault.count > FAULT_STORM) {
    rec("fault_storm.pc", fault.pc);
    sink_finish();
  }
  const uint32_t resume = fault_resume;
  fault_resume = 0;
  if (resume == RESUME_AT_LR) {
    frame[6] = frame[5] & ~1u;
  } else if (resume != 0) {
    frame[6] = resume & ~1u;
  } else {
    frame[6] = fault.pc + instruction_size(fault.pc);
  }
  frame[7] |= 1u << 24;
}

__attribute__((naked)) void fault_entry(void) {
  __asm volatile(
      "tst lr, #4\n\t"
      "ite eq\n\t"
      "mrseq r0, msp\n\t"
      "mrsne r0, psp\n\t"
      "b fault_record\n\t");
}

void rec_fault(const char* name, uint32_t expected_pc) {
  const struct fault_capture f = fault;
  rec_begin(name);
  rec_part(".exc");
  rec_word(f.exc);
  rec_end();
  rec_begin(name);
  rec_part(".cfsr");
  rec_word(f.cfsr);
  rec_end();
  rec_begin(name);
  rec_part(".hfsr");
  rec_word(f.hfsr);
  rec_end();
  if (f.cfsr & CFSR_MMARVALID) {
    rec_begin(name);
    rec_part(".mmfar");
    rec_word(f.mmfar);
    rec_end();
  }
  if (f.cfsr & CFSR_BFARVALID) {
    rec_begin(name);
    rec_part(".bfar");
    rec_word(f.bfar);
    rec_end();
  }
  if (f.count != 0) {
    rec_begin(name);
    rec_part(".pc");
    rec_word(f.pc - (expected_pc & ~1u));
    rec_end();
  }
}
