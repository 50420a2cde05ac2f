// The recording exception handler (capture.h); frames as DDI 0403E B1.5.6 lays them out.
#include "capture.h"

#include "record.h"
#include "scs.h"

volatile struct capture_event capture_events[CAPTURE_EVENTS];
volatile uint32_t capture_count;
void (*volatile capture_hook[VECTORS])(void);

void capture_clear(void) {
  capture_count = 0;
  for (uint32_t i = 0; i < CAPTURE_EVENTS; ++i) {
    capture_events[i].exc = capture_events[i].exc_return = capture_events[i].frame = 0;
    capture_events[i].r0 = 0;
    capture_events[i].pc = capture_events[i].xpsr = capture_events[i].icsr = 0;
    capture_events[i].control = capture_events[i].iabr0 = 0;
  }
  for (uint32_t i = 0; i < VECTORS; ++i) capture_hook[i] = 0;
}

void capture_record(uint32_t exc_return, uint32_t msp, uint32_t psp) {
  uint32_t ipsr, control;
  __asm volatile("mrs %0, ipsr\n\tmrs %1, control" : "=r"(ipsr), "=r"(control));
  const uint32_t frame = (exc_return & 4u) ? psp : msp;
  const uint32_t n = capture_count;
  if (n < CAPTURE_EVENTS) {
    volatile struct capture_event* e = &capture_events[n];
    e->exc = ipsr & 0x1FFu;
    e->exc_return = exc_return;
    e->frame = frame;
    e->r0 = ((const uint32_t*)frame)[0];
    e->pc = ((const uint32_t*)frame)[6];
    e->xpsr = ((const uint32_t*)frame)[7];
    e->icsr = ICSR;
    e->control = control;
    e->iabr0 = NVIC_IABR(0);
  }
  capture_count = n + 1;
  void (*hook)(void) = capture_hook[ipsr & 0x1FFu & (VECTORS - 1)];
  if (hook) hook();
}

__attribute__((naked)) void capture_entry(void) {
  __asm volatile(
      "mov r0, lr\n\t"
      "mrs r1, msp\n\t"
      "mrs r2, psp\n\t"
      "push {r0, lr}\n\t"
      "bl capture_record\n\t"
      "pop {r0, pc}\n\t");
}

static void rec_field(const char* name, uint32_t i, const char* field, uint32_t v) {
  rec_begin(name);
  rec_part(".");
  rec_dec(i);
  rec_part(field);
  rec_word(v);
  rec_end();
}

void rec_events(const char* name, uint32_t sp_before, uint32_t expected_pc) {
  const uint32_t n = capture_count;
  rec_begin(name);
  rec_part(".count");
  rec_word(n);
  rec_end();
  for (uint32_t i = 0; i < n && i < CAPTURE_EVENTS; ++i) {
    volatile struct capture_event* e = &capture_events[i];
    rec_field(name, i, ".exc", e->exc);
    rec_field(name, i, ".exc_return", e->exc_return);
    rec_field(name, i, ".xpsr", e->xpsr & 0x0F00FFFFu);
    rec_field(name, i, ".icsr", e->icsr & 0x005FF9FFu);
    rec_field(name, i, ".control", e->control);
    rec_field(name, i, ".iabr0", e->iabr0);
    if (i == 0 && sp_before != 0) rec_field(name, i, ".frame", sp_before - e->frame);
    if (i == 0 && expected_pc != 0) rec_field(name, i, ".pc", e->pc - (expected_pc & ~1u));
  }
}
