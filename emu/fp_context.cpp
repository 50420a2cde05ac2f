// The core's floating-point context registers and the lazy-preservation rules of DDI 0403E.
#include "emu/fp_context.h"

namespace emu {

uint32_t FpContext::read(uint32_t word) const {
  switch (word) {
    case SCB_CPACR:
      return cpacr_;
    case FPU_FPCCR:
      return fpccr_;
    case FPU_FPCAR:
      return fpcar_;
    default:
      return fpdscr_;
  }
}

void FpContext::write(uint32_t word, uint32_t value) {
  switch (word) {
    case SCB_CPACR:
      // CP10 and CP11 are the FPU's; the other coprocessor fields do not exist (RAZ/WI).
      cpacr_ = value & CPACR_CP10_CP11_FULL;
      ++changes_;
      break;
    case FPU_FPCCR:
      fpccr_ = value & FPCCR_BITS;
      ++changes_;
      break;
    case FPU_FPCAR:
      fpcar_ = value & FPCAR_ADDRESS;
      break;
    default:
      fpdscr_ = value & FPSCR_DEFAULTS;
  }
}

bool FpContext::stack_now(const Stacking& s) {
  if ((fpccr_ & FPCCR_LSPEN) == 0) return true;
  // UpdateFPCCR(): FPCAR is the address of the S0 slot, after the basic frame.
  fpcar_ = (s.frame + 0x20) & FPCAR_ADDRESS;
  uint32_t f = (fpccr_ & (FPCCR_ASPEN | FPCCR_LSPEN)) | FPCCR_LSPACT;
  if (!s.privileged) f |= FPCCR_USER;
  if (s.thread) f |= FPCCR_THREAD;
  if (s.hardfault_ready) f |= FPCCR_HFRDY;
  if (s.memmanage_ready) f |= FPCCR_MMRDY;
  if (s.busfault_ready) f |= FPCCR_BFRDY;
  // MONRDY stays 0: DEMCR.MON_EN, the debug monitor's enable, is not implemented.
  fpccr_ = f;
  ++changes_;
  return false;
}

bool FpContext::restore_at_return() {
  if (!lazy_pending()) return true;
  preserved();
  return false;
}

}  // namespace emu
