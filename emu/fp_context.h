// The core's floating-point context as the ARMv7-M Architecture Reference Manual (DDI 0403E)
// defines it: the registers CPACR (CP10/CP11 access, B3.2.20), FPCCR (B3.2.21), FPCAR (B3.2.22)
// and FPDSCR (B3.2.23), and the decisions of lazy state preservation that exception entry
// (PushStack and UpdateFPCCR, B1.5.6), exception return (PopStack, B1.5.8) and each
// floating-point instruction (ExecuteFPCheck and PreserveFPState) make with them. The CPU's
// registers and memory are the caller's: this unit says what to move and when.
#pragma once

#include <cstdint>
#include <optional>

#include "hw/regs.h"

namespace emu {

class FpContext {
 public:
  // Power-on and system reset: CP10/CP11 denied, FPCCR = ASPEN | LSPEN, FPCAR and FPDSCR 0.
  void reset() {
    const uint64_t changes = changes_;
    *this = FpContext{};
    changes_ = changes + 1;
  }
  // Grows with every change of CPACR or FPCCR: what the decisions below depend on.
  uint64_t changes() const { return changes_; }

  // CPACR, FPCCR, FPCAR and FPDSCR belong to the core.
  static bool owns(uint32_t word) {
    return word == SCB_CPACR || word == FPU_FPCCR || word == FPU_FPCAR || word == FPU_FPDSCR;
  }
  uint32_t read(uint32_t word) const;
  void write(uint32_t word, uint32_t value);

  // Whether a floating-point instruction may execute (CheckVFPEnabled): CP10 full access, or
  // privileged access from privileged code. Otherwise it is a UsageFault with NOCP.
  bool access(bool privileged) const {
    const uint32_t cp10 = (cpacr_ & CPACR_CP10_Msk) >> CPACR_CP10_Pos;
    return cp10 == CPACR_FULL || (cp10 == CPACR_PRIVILEGED && privileged);
  }

  // What the interrupted context could still take when its frame was made (UpdateFPCCR).
  struct Stacking {
    uint32_t frame;  // the extended frame's address (8-byte aligned)
    bool privileged, thread;
    bool hardfault_ready, memmanage_ready, busfault_ready;
  };
  // Exception entry with CONTROL.FPCA = 1: true when S0-S15 and FPSCR are stacked now (LSPEN
  // 0); otherwise their space in the frame is only reserved, FPCAR holds its address and
  // LSPACT, USER, THREAD and the ready bits record the context, for the deferred push.
  bool stack_now(const Stacking& s);

  // Exception return with an extended frame: true when S0-S15 and FPSCR are restored from it;
  // false when the handler ran no floating-point instruction (LSPACT, now cleared): they were
  // never saved and still hold the interrupted context's values.
  bool restore_at_return();

  // Whether the first floating-point instruction of a block does more of ExecuteFPCheck() than
  // the access check: the deferred push is due, or a context is created (ASPEN, CONTROL.FPCA 0).
  bool check_due(bool context_active) const {
    return lazy_pending() || (automatic() && !context_active);
  }
  // Whether an FP instruction creates a context when CONTROL.FPCA is 0 (ASPEN).
  bool automatic() const { return (fpccr_ & FPCCR_ASPEN) != 0; }
  // Where the deferred push writes S0-S15 and FPSCR, while it is due (LSPACT).
  std::optional<uint32_t> lazy_frame() const {
    if (!lazy_pending()) return std::nullopt;
    return fpcar_;
  }
  // The deferred push is done (PreserveFPState clears LSPACT).
  void preserved() {
    fpccr_ &= ~FPCCR_LSPACT;
    ++changes_;
  }
  // FPSCR of a new context: FPDSCR's AHP, DN, FZ and RMode, the rest as it was.
  uint32_t new_context_fpscr(uint32_t fpscr) const {
    return (fpscr & ~FPSCR_DEFAULTS) | (fpdscr_ & FPSCR_DEFAULTS);
  }

 private:
  bool lazy_pending() const { return (fpccr_ & FPCCR_LSPACT) != 0; }

  uint32_t cpacr_ = 0;
  uint32_t fpccr_ = FPCCR_ASPEN | FPCCR_LSPEN;
  uint32_t fpcar_ = 0;
  uint32_t fpdscr_ = 0;
  uint64_t changes_ = 0;
};

}  // namespace emu
