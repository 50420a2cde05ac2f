// The calls a thread makes to the kernel, privileged or not: SVC #n with the arguments in R0 and
// R1 and the result in R0. The kernel side is svc.cpp.
#pragma once

#include <cstdint>

#include "line.h"

namespace rtos {

enum SvcNumber : uint8_t {
  SVC_WRITE_LINE = 0,   // R0 text, R1 length: 0, or SVC_REFUSED for memory not the caller's
  SVC_TICKS = 1,        // the tick count
  SVC_SLEEP_UNTIL = 2,  // R0 tick: ready again once the count has reached it
  SVC_YIELD = 3,        // the next ready thread of the same priority runs first
  SVC_EXIT = 4,         // the thread ends
};

inline constexpr uint32_t SVC_REFUSED = 0xFFFFFFFF;

template <uint8_t N>
inline uint32_t svc(uint32_t a0 = 0, uint32_t a1 = 0) {
  register uint32_t r0 __asm__("r0") = a0;
  register uint32_t r1 __asm__("r1") = a1;
  __asm__ volatile("svc %[n]" : "+r"(r0) : [n] "I"(N), "r"(r1) : "memory");
  return r0;
}

inline uint32_t svc_write(const char* text, uint32_t len) {
  return svc<SVC_WRITE_LINE>(reinterpret_cast<uint32_t>(text), len);
}
template <uint32_t N>
inline uint32_t svc_write(const char (&text)[N]) {
  return svc_write(text, N - 1);
}
inline uint32_t svc_write(const Line& line) {
  return svc_write(line.data(), line.size());
}
inline uint32_t svc_ticks() {
  return svc<SVC_TICKS>();
}
inline void svc_sleep_until(uint32_t tick) {
  svc<SVC_SLEEP_UNTIL>(tick);
}
inline void svc_yield() {
  svc<SVC_YIELD>();
}
// The switch away follows the call at once; the loop only keeps the promise of no return.
[[noreturn]] inline void svc_exit() {
  svc<SVC_EXIT>();
  for (;;) {
  }
}

}  // namespace rtos
