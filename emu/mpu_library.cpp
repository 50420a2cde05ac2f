// The MPU applied where the CPU emulator library translates an address for its TLB.
//
// Unicorn 2.0.1 fills its TLB per 1 KiB page through an exported function that it calls through
// its procedure linkage table, so this definition replaces it (h7_emu's users export it: see
// CMakeLists.txt). The library's own PMSAv7 state stays off (it has no MPU registers of the
// chip's), so its answer carries the default memory map; with the board's MPU on, the rights
// come from the board's regions instead, for the privilege of the library's MMU index. A refused
// access is returned as the library's permission fault, which it raises as a data or prefetch
// abort at the faulting instruction; the refusal is kept for the board to take as MemManage. A
// page whose rights differ within it is entered with a size below the page's, which makes the
// library check every access to it here. Rights are cached per page and privilege in the
// library's TLB: the board flushes it when the MPU's registers change and when the MPU stops or
// starts applying with the execution priority (HFNMIENA clear).
#include "emu/mpu_library.h"

#include <cstdint>
#include <utility>

#include "emu/cpu_library.h"

namespace {

// The library's arguments: CPUARMState*, the address, MMUAccessType (load, store, fetch),
// ARMMMUIdx, and the results (physical address, attributes, rights, page size, fault, cache
// attributes).
using Translate = bool (*)(void* env, uint32_t address, int access, int mmu_idx, uint64_t* physical,
                           void* attrs, int* prot, uint32_t* page_size, void* fault,
                           void* cache_attrs);

constexpr int ACCESS_FETCH = 2;
constexpr int MMU_IDX_M_PRIV = 1;  // ARM_MMU_IDX_M_PRIV: privileged M-profile code
// ARMMMUFaultInfo's first members: the fault type and, after the stage-2 address, the level.
struct FaultInfo {
  int type;
  uint32_t s2addr;
  int level;
};
constexpr int FAULT_PERMISSION = 5;  // ARMFault_Permission

using CpuOf = void* (*)(uc_engine* uc, int index);
using ForgetTlb = void (*)(void* cpu);
constexpr int UNASSIGNED_INDEX = -1;  // the library leaves the index of its one CPU unassigned

const Translate translate_of_library = emu::library_function<Translate>("get_phys_addr_arm");
const CpuOf cpu_of = emu::library_function<CpuOf>("qemu_get_cpu_arm");
const ForgetTlb forget_tlb = emu::library_function<ForgetTlb>("tlb_flush_arm");
const bool known_version = emu::library_internals_known();

thread_local const emu::MpuServer* serving = nullptr;
thread_local std::optional<emu::MpuRefusal> refusal;

}  // namespace

namespace emu {

ServingMpu::ServingMpu(const MpuServer& server) : previous_(serving) {
  serving = &server;
}

ServingMpu::~ServingMpu() {
  serving = previous_;
}

std::optional<MpuRefusal> take_mpu_refusal() {
  return std::exchange(refusal, std::nullopt);
}

void forget_mpu_rights(uc_engine* uc) {
  if (void* cpu = cpu_of(uc, UNASSIGNED_INDEX)) forget_tlb(cpu);
}

void mpu_priority_changing() {
  const MpuServer* s = serving;
  if (s != nullptr && s->mpu->enabled() && !s->mpu->on_at_negative_priority()) {
    s->forget_rights(s->board);
  }
}

}  // namespace emu

extern "C" bool get_phys_addr_arm(void* env, uint32_t address, int access, int mmu_idx,
                                  uint64_t* physical, void* attrs, int* prot, uint32_t* page_size,
                                  void* fault, void* cache_attrs) {
  const bool refused = translate_of_library(env, address, access, mmu_idx, physical, attrs, prot,
                                            page_size, fault, cache_attrs);
  const emu::MpuServer* s = serving;
  if (refused || !known_version || s == nullptr || !s->mpu->enabled()) return refused;
  // B3.5.1, MPU_CTRL.HFNMIENA: with it clear the MPU is off at a negative priority.
  if (!s->mpu->on_at_negative_priority() && s->negative_priority(s->board)) return false;
  const emu::Mpu::Rights r = s->mpu->rights(address, (mmu_idx & MMU_IDX_M_PRIV) != 0);
  *prot = static_cast<int>(r.allowed);
  if (!r.whole_page) *page_size = 1;
  if ((r.allowed & (1u << access)) != 0) return false;
  refusal = emu::MpuRefusal{address, access == ACCESS_FETCH};
  auto* f = static_cast<FaultInfo*>(fault);
  f->type = FAULT_PERMISSION;
  f->level = 1;
  return true;
}
