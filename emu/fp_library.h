// The CPU emulator library's floating-point decisions for M-profile, taken from the board's
// FpContext instead of the library's own copies of CPACR, FPCCR and FPDSCR (fp_library.cpp).
#pragma once

#include <cstdint>

#include "emu/fp_context.h"

namespace emu {

// What the replacements need from the board whose CPU runs on this thread.
struct FpServer {
  FpContext* context;
  void* board;
  // PreserveFPState(): S0-S15 and FPSCR written to the lazy frame; false when that failed.
  bool (*preserve)(void* board);
  // CONTROL as the CPU holds it.
  uint32_t (*control)(void* board);
};

// While it lives, the CPU run on this thread takes its floating-point decisions from server.
class ServingFp {
 public:
  explicit ServingFp(const FpServer& server);
  ~ServingFp();
  ServingFp(const ServingFp&) = delete;
  ServingFp& operator=(const ServingFp&) = delete;

 private:
  const FpServer* previous_;
};

// Whether the replacements serve the CPUs: the library is Unicorn 2.0.1, whose internals they
// rely on, and its calls reach them (the executable exports them).
bool fp_replacements_active();

// The CPU exception the library raises when the deferred push fails (a BusFault, LSPERR).
inline constexpr uint32_t CPU_LAZYFP = 20;

}  // namespace emu
