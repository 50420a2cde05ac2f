// The records a program leaves: one line each, "name value...", values as 8 hexadecimal digits.
// The same lines come out of every build; only the sink that takes them differs.
#pragma once

#include <stdint.h>

void rec_begin(const char* name);
void rec_part(const char* text);
void rec_dec(uint32_t n);
void rec_word(uint32_t v);
void rec_end(void);

void rec(const char* name, uint32_t v);

// The sink of whole lines (sink_h7emu.c, sink_semihosting.c).
void sink_line(const char* text, uint32_t length);
// Hands the lines over and stops the program.
_Noreturn void sink_finish(void);
