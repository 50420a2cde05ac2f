// The CPU emulator library's instruction helpers and translation of loads and stores,
// corrected where ARMv7-M says otherwise (v7m_helpers.cpp): SDIV and UDIV trap a division by
// zero when CCR.DIV_0_TRP is set (B3.2.8), halfword and word accesses trap when unaligned while
// CCR.UNALIGN_TRP is set (A3.2.1), and MSR writes bits 1:0 of MSP and PSP as zero (B1.4.1).
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>

namespace emu {

// From now on uc's CPU is corrected while it runs under a RunningCpu; ccr is CCR's value.
void correct_helpers(uc_engine* uc, uint32_t ccr);
// CCR changed. True when UNALIGN_TRP did: code translated before must be dropped
// (uc_ctl_flush_tlb) before the CPU goes on, as it was translated without or with the check.
bool note_ccr_traps(uc_engine* uc, uint32_t ccr);
// Before uc is closed.
void forget_helpers(uc_engine* uc);

// While it lives, the calling thread runs uc (inside uc_emu_start): the helpers it calls are
// uc's CPU's.
class RunningCpu {
 public:
  explicit RunningCpu(uc_engine* uc);
  ~RunningCpu();
  RunningCpu(const RunningCpu&) = delete;
  RunningCpu& operator=(const RunningCpu&) = delete;

 private:
  const void* previous_;
};

}  // namespace emu
