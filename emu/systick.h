// SysTick, the core's 24-bit system timer (ARMv7-M DDI 0403E B3.3): SYST_CSR, SYST_RVR,
// SYST_CVR and SYST_CALIB, counting the processor clock (CLKSOURCE 1) or the reference clock
// (CLKSOURCE 0) in virtual time. The count is kept as its value at one edge of the counting
// clock and worked out for any later moment, so a running timer costs nothing until it is
// looked at; the board asks for its next wrap as it asks for a peripheral's next change.
#pragma once

#include <cstdint>
#include <optional>

#include "emu/core_clock.h"
#include "hw/regs.h"

namespace emu {

class SysTick {
 public:
  // A fresh core (power-on or system reset): disabled, the reference clock selected, reload and
  // count 0 (the architecture leaves RVR and CVR UNKNOWN; software clears CVR before enabling).
  // The core clock is the caller's to give again (set_cycle_ps), as it is the chip's.
  void reset() { *this = SysTick{}; }

  static bool owns(uint32_t word) { return word >= SYST_CSR && word <= SYST_CALIB; }

  // Brings the counter to now_ps (not before the last call). True when it went from 1 to 0 on
  // the way with TICKINT set: the SysTick exception is then pended (B3.3.1).
  [[nodiscard]] bool advance(uint64_t now_ps);

  // A CPU access at the moment of the last advance(). A read of SYST_CSR clears COUNTFLAG; a
  // write of any value to SYST_CVR clears the count and COUNTFLAG; SYST_CALIB ignores writes.
  uint32_t read(uint32_t word);
  void write(uint32_t word, uint32_t value);
  // What a read would show at now_ps, without its side effects (a debugger's view).
  uint32_t peek(uint32_t word, uint64_t now_ps) const;

  // When the counter next goes from 1 to 0 after the last advance(); none while it is disabled
  // or stands at 0 with a reload of 0.
  std::optional<uint64_t> next_wrap_ps() const;

  // The core clock's cycle from the last advance() on (the caller advances first): the count so
  // far is kept, the edges from here on come at the new clock (the reference clock at 1/8 of it).
  void set_cycle_ps(uint64_t cycle_ps);

 private:
  struct Count {
    uint32_t value;
    bool wrapped;  // a 1 -> 0 transition since the kept edge
  };
  Count at(uint64_t now_ps) const;
  uint64_t period_ps() const;

  uint64_t cycle_ps_ = ps_per_cycle(RESET_CORE_HZ);
  uint32_t csr_ = 0;  // ENABLE, TICKINT, CLKSOURCE
  bool countflag_ = false;
  uint32_t reload_ = 0;
  uint32_t count_ = 0;  // CVR after edge_
  uint64_t edge_ = 0;   // edges of the counting clock from time 0 to the last advance()
  uint64_t now_ps_ = 0;
};

}  // namespace emu
