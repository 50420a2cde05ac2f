// h7emu's sink: the lines gather in AXI SRAM behind a header that the runner (run_h7emu.cpp)
// reads once the program is done. The header's first word is written last.
#include "record.h"

#define OUT_DONE 0x444F4E45u  // "DONE"

struct out_area {
  volatile uint32_t done;
  volatile uint32_t length;
  char text[];
};

extern struct out_area __out_area__;
extern char __out_area_end__[];

void sink_line(const char* text, uint32_t length) {
  char* at = __out_area__.text + __out_area__.length;
  if (at + length > __out_area_end__) return;
  for (uint32_t i = 0; i < length; ++i) at[i] = text[i];
  __out_area__.length += length;
}

_Noreturn void sink_finish(void) {
  __asm volatile("dsb" ::: "memory");
  __out_area__.done = OUT_DONE;
  __asm volatile("dsb" ::: "memory");
  for (;;) __asm volatile("b ." ::: "memory");
}
