// Formats the records into one line at a time for the sink.
#include "record.h"

enum { LINE_MAX = 160 };
static char line[LINE_MAX];
static uint32_t length;

static void put(char c) {
  if (length < LINE_MAX - 1) line[length++] = c;
}

void rec_begin(const char* name) {
  length = 0;
  rec_part(name);
}

void rec_part(const char* text) {
  while (*text) put(*text++);
}

void rec_dec(uint32_t n) {
  char digits[10];
  int count = 0;
  do {
    digits[count++] = (char)('0' + n % 10);
    n /= 10;
  } while (n != 0);
  while (count > 0) put(digits[--count]);
}

void rec_word(uint32_t v) {
  static const char hex[] = "0123456789abcdef";
  put(' ');
  put('0');
  put('x');
  for (int shift = 28; shift >= 0; shift -= 4) put(hex[(v >> shift) & 0xF]);
}

void rec_end(void) {
  put('\n');
  line[length] = 0;
  sink_line(line, length);
}

void rec(const char* name, uint32_t v) {
  rec_begin(name);
  rec_word(v);
  rec_end();
}
