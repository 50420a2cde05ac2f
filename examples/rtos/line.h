// A line of text built on the caller's stack: words, hexadecimal and decimal numbers. Usable in
// any thread, privileged or not, and in handlers; what does not fit is dropped.
#pragma once

#include <cstdint>

namespace rtos {

class Line {
 public:
  static constexpr uint32_t CAPACITY = 160;

  Line& text(const char* s) {
    while (*s != '\0') put(*s++);
    return *this;
  }
  // `digits` hexadecimal digits, most significant first, without a prefix.
  Line& hex(uint64_t v, unsigned digits = 8) {
    while (digits-- > 0) put("0123456789abcdef"[(v >> (4 * digits)) & 0xF]);
    return *this;
  }
  Line& dec(uint32_t v) {
    char digits[10];
    unsigned n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n > 0) put(digits[--n]);
    return *this;
  }

  const char* data() const { return buf_; }
  uint32_t size() const { return len_; }

 private:
  void put(char c) {
    if (len_ < CAPACITY) buf_[len_++] = c;
  }

  char buf_[CAPACITY];
  uint32_t len_ = 0;
};

}  // namespace rtos
