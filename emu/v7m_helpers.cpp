// The CPU emulator library's SDIV, UDIV and MSR helpers, corrected for ARMv7-M.
//
// Unicorn 2.0.1 divides by zero to 0 whatever CCR.DIV_0_TRP says (its helpers are given no CPU
// state), and stores MSP and PSP from MSR with bits 1:0 as written. The generated code calls
// these helpers through the library's global offset table, so the definitions here replace them
// (h7_emu's users export them: see CMakeLists.txt) and go on to the library's. A division by zero
// with the trap set raises the library's DIVBYZERO exception at the instruction, which the
// interrupt hook takes as the UsageFault. The division helpers run only for SDIV and UDIV, and
// only a zero divisor looks further: the fast path pays nothing. The library declares the
// division helpers free of side effects, so a division whose result the block overwrites unread
// is left out of the translation and does not trap. Only CPUs given to
// correct_helpers() are corrected, while a RunningCpu says the thread runs them.
//
// The library checks alignment only for exclusive accesses. Its translator emits every guest
// load and store through exported functions called through its procedure linkage table; while
// CCR.UNALIGN_TRP is set, those replaced here ask for the alignment ARMv7-M then requires of
// halfword, word and doubleword (VLDR.64, word-aligned) accesses, so that an unaligned one
// raises the library's alignment fault, taken as the UsageFault UNALIGNED. This costs nothing at
// run time; code translated under the other setting is dropped when the bit changes.
#include "emu/v7m_helpers.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "emu/cpu_library.h"
#include "emu/mpu_library.h"
#include "hw/regs.h"

namespace {

// The library's exception number for the DIVBYZERO UsageFault, and the exception level its
// exceptions are raised to on M-profile CPUs.
constexpr uint32_t EXCP_DIVBYZERO = 23;
constexpr uint32_t TARGET_EL = 1;
// The library's memory operation bits: the access size, and the alignment it requires.
constexpr uint32_t MO_SIZE = 0x3;
constexpr uint32_t MO_64 = 0x3;
constexpr uint32_t MO_AMASK = 0x70;
constexpr uint32_t MO_ALIGN = 0x70;    // natural alignment
constexpr uint32_t MO_ALIGN_4 = 0x20;  // word alignment
// MSR's SYSm values for MSP and PSP (B5.2.3).
constexpr uint32_t SYSM_MSP = 8, SYSM_PSP = 9, SYSM_FAULTMASK = 19;

using Divide = int32_t (*)(int32_t num, int32_t den);
using UDivide = uint32_t (*)(uint32_t num, uint32_t den);
using Msr = void (*)(void* env, uint32_t maskreg, uint32_t val);
using GenMemOp = void (*)(void* tcg, void* val, void* addr, uintptr_t idx, uint32_t memop);
using RaiseException = void (*)(void* env, uint32_t excp, uint32_t syndrome, uint32_t target_el,
                                uintptr_t ra);

struct Library {
  Divide sdiv = emu::library_function<Divide>("helper_sdiv_arm");
  UDivide udiv = emu::library_function<UDivide>("helper_udiv_arm");
  Msr msr = emu::library_function<Msr>("helper_v7m_msr_arm");
  RaiseException raise = emu::library_function<RaiseException>("raise_exception_ra_arm");
  GenMemOp ld_i32 = emu::library_function<GenMemOp>("tcg_gen_qemu_ld_i32_arm");
  GenMemOp st_i32 = emu::library_function<GenMemOp>("tcg_gen_qemu_st_i32_arm");
  GenMemOp ld_i64 = emu::library_function<GenMemOp>("tcg_gen_qemu_ld_i64_arm");
  GenMemOp st_i64 = emu::library_function<GenMemOp>("tcg_gen_qemu_st_i64_arm");
  bool known_version = emu::library_internals_known();
};

const Library& library() {
  static const Library lib;
  return lib;
}

// The library's MSR helper, looked up once: it runs for every MSR instruction.
const Msr msr_of_library = library().msr;

// A corrected CPU: its engine, its CPU state as the helpers see it, CCR.DIV_0_TRP and
// CCR.UNALIGN_TRP.
struct Cpu {
  uc_engine* uc;
  void* env = nullptr;
  bool div0_trap = false;
  bool unalign_trap = false;
};
std::mutex cpus_lock;
std::vector<std::unique_ptr<Cpu>> cpus;

thread_local const Cpu* running = nullptr;
// Set while correct_helpers() learns a CPU's state pointer through its MSR helper.
thread_local Cpu* learning = nullptr;

Cpu* find(uc_engine* uc) {
  const auto it = std::ranges::find_if(cpus, [uc](const auto& c) { return c->uc == uc; });
  return it == cpus.end() ? nullptr : it->get();
}

// The memory operation an access is translated with: the alignment ARMv7-M requires while
// UNALIGN_TRP is set (the operation's own, for an exclusive access, stays).
uint32_t aligned(uint32_t memop) {
  if (running == nullptr || !running->unalign_trap || (memop & MO_SIZE) == 0 ||
      (memop & MO_AMASK) != 0) {
    return memop;
  }
  return memop | ((memop & MO_SIZE) == MO_64 ? MO_ALIGN_4 : MO_ALIGN);
}

[[noreturn]] void trap_division(uintptr_t ra) {
  library().raise(running->env, EXCP_DIVBYZERO, 0, TARGET_EL, ra);
  __builtin_unreachable();
}

}  // namespace

namespace emu {

void correct_helpers(uc_engine* uc, uint32_t ccr) {
  if (!library().known_version) return;
  auto cpu = std::make_unique<Cpu>(
      Cpu{uc, nullptr, (ccr & SCB_CCR_DIV_0_TRP) != 0, (ccr & SCB_CCR_UNALIGN_TRP) != 0});
  // Writing MSP goes through the library's MSR helper, which shows the CPU state's address.
  uint32_t msp = 0;
  uc_reg_read(uc, UC_ARM_REG_MSP, &msp);
  learning = cpu.get();
  uc_reg_write(uc, UC_ARM_REG_MSP, &msp);
  learning = nullptr;
  if (cpu->env == nullptr) {
    throw std::runtime_error("the CPU emulator library's MSR helper was not reached");
  }
  const std::lock_guard lock(cpus_lock);
  cpus.push_back(std::move(cpu));
}

bool note_ccr_traps(uc_engine* uc, uint32_t ccr) {
  const std::lock_guard lock(cpus_lock);
  Cpu* cpu = find(uc);
  if (cpu == nullptr) return false;
  cpu->div0_trap = (ccr & SCB_CCR_DIV_0_TRP) != 0;
  const bool unalign_trap = (ccr & SCB_CCR_UNALIGN_TRP) != 0;
  if (unalign_trap == cpu->unalign_trap) return false;
  cpu->unalign_trap = unalign_trap;
  return true;
}

void forget_helpers(uc_engine* uc) {
  const std::lock_guard lock(cpus_lock);
  std::erase_if(cpus, [uc](const auto& c) { return c->uc == uc; });
}

RunningCpu::RunningCpu(uc_engine* uc) : previous_(running) {
  const std::lock_guard lock(cpus_lock);
  running = find(uc);
}

RunningCpu::~RunningCpu() {
  running = static_cast<const Cpu*>(previous_);
}

}  // namespace emu

extern "C" int32_t helper_sdiv_arm(int32_t num, int32_t den) {
  if (den == 0 && running != nullptr && running->div0_trap) {
    trap_division(reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
  }
  return library().sdiv(num, den);
}

extern "C" uint32_t helper_udiv_arm(uint32_t num, uint32_t den) {
  if (den == 0 && running != nullptr && running->div0_trap) {
    trap_division(reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
  }
  return library().udiv(num, den);
}

extern "C" void helper_v7m_msr_arm(void* env, uint32_t maskreg, uint32_t val) {
  // MSR BASEPRI and PRIMASK are frequent: only the stack pointers look further.
  if (const uint32_t reg = maskreg & 0xFF; reg == SYSM_MSP || reg == SYSM_PSP) {
    if (learning != nullptr) learning->env = env;
    if (running != nullptr && running->env == env) val &= ~3u;
  } else if (reg == SYSM_FAULTMASK) {
    emu::mpu_priority_changing();
  }
  msr_of_library(env, maskreg, val);
}

extern "C" void tcg_gen_qemu_ld_i32_arm(void* tcg, void* val, void* addr, uintptr_t idx,
                                        uint32_t memop) {
  library().ld_i32(tcg, val, addr, idx, aligned(memop));
}

extern "C" void tcg_gen_qemu_st_i32_arm(void* tcg, void* val, void* addr, uintptr_t idx,
                                        uint32_t memop) {
  library().st_i32(tcg, val, addr, idx, aligned(memop));
}

extern "C" void tcg_gen_qemu_ld_i64_arm(void* tcg, void* val, void* addr, uintptr_t idx,
                                        uint32_t memop) {
  library().ld_i64(tcg, val, addr, idx, aligned(memop));
}

extern "C" void tcg_gen_qemu_st_i64_arm(void* tcg, void* val, void* addr, uintptr_t idx,
                                        uint32_t memop) {
  library().st_i64(tcg, val, addr, idx, aligned(memop));
}
