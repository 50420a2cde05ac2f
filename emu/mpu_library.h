// The MPU's checks in the CPU emulator library's address translation (mpu_library.cpp).
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <optional>

#include "emu/mpu.h"

namespace emu {

// What the translation needs from the board whose CPU runs on this thread.
struct MpuServer {
  const Mpu* mpu;
  void* board;
  // The execution priority is negative (B1.5.4): HardFault, NMI or FAULTMASK.
  bool (*negative_priority)(void* board);
  // Drops the rights the library keeps in its TLB.
  void (*forget_rights)(void* board);
};

// An access the MPU refused: a MemManage fault at the instruction that made it.
struct MpuRefusal {
  uint32_t address;
  bool fetch;
};

// While it lives, the CPU run on this thread has its accesses checked against server's MPU.
class ServingMpu {
 public:
  explicit ServingMpu(const MpuServer& server);
  ~ServingMpu();
  ServingMpu(const ServingMpu&) = delete;
  ServingMpu& operator=(const ServingMpu&) = delete;

 private:
  const MpuServer* previous_;
};

// The access the MPU refused last on this thread, once: the CPU library raised it as a data or
// prefetch abort.
std::optional<MpuRefusal> take_mpu_refusal();

// Drops the rights uc's CPU keeps in its TLB; safe inside the CPU's hooks and helpers.
void forget_mpu_rights(uc_engine* uc);

// The execution priority may be changing its sign (an MSR or CPS of FAULTMASK): with HFNMIENA
// clear, the rights kept for the CPU on this thread are dropped.
void mpu_priority_changing();

}  // namespace emu
