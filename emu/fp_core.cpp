// The floating-point context on the CPU: what FpContext decides at exception entry and before
// a handler's first floating-point instruction, carried out on the CPU emulator's registers and
// the board's memory.

#include "emu/board_impl.h"

namespace emu {

bool Board::Impl::stack_fp_now(uint32_t frame, bool thread, uint32_t control) {
  // UpdateFPCCR() records what the interrupted context could take: its execution priority,
  // before the new exception is active.
  const Masks m = masks();
  const auto ready = [&](unsigned e) {
    return nvic().fault_enabled(e) && nvic().would_preempt(e, m);
  };
  const bool privileged = !thread || (control & CONTROL_NPRIV) == 0;
  return fp_context.stack_now({frame, privileged, thread, nvic().would_preempt(EXC_HARDFAULT, m),
                               ready(EXC_MEMMANAGE), ready(EXC_BUSFAULT)});
}

bool Board::Impl::preserve_fp(void* board) {
  Impl& b = *static_cast<Impl*>(board);
  const std::optional<uint32_t> at = b.fp_context.lazy_frame();
  // Read from the CPU and not kept in fp_regs: the FP instruction about to run changes them.
  if (!at || !b.write_words(*at, b.get(FP_FRAME_REGS))) return false;
  b.fp_context.preserved();
  return true;
}

uint32_t Board::Impl::read_control(void* board) {
  return static_cast<Impl*>(board)->get(UC_ARM_REG_CONTROL);
}

}  // namespace emu
