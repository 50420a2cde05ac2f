// The PC of a faulting access, found as the CPU emulator library finds it for its own faults.
//
// Unicorn 2.0.1 stops at a guest access to unmapped memory without restoring the guest state of
// the instruction: the PC stays at the start of the translated block, and a BusFault stacked
// there would run the block's earlier instructions again. The library's own fault path restores
// the state with cpu_restore_state(), which it exports, from the address in the block's host code
// that the access's slow path returns to. That slow path is the block's out-of-line stub: it
// calls the library's load helper, moves the loaded value into place, and jumps back to that
// address (a store's stub has the helper return there itself). So the host stack is unwound from
// the memory callback to the first frame in translated code (the library's frames unwind;
// translated code has no unwind information), the stub after that return address is read up to its
// jump, and the state is restored from the jump's target. On another host or version nothing is
// restored.
#include "emu/access_pc.h"

#include <unwind.h>

#include <cstdint>
#include <cstring>
#include <optional>

#include "emu/cpu_library.h"

namespace {

constexpr int UNASSIGNED_INDEX = -1;

using CpuOf = void* (*)(uc_engine* uc, int index);
using RestoreState = bool (*)(void* cpu, uintptr_t host_pc, bool will_exit);
using LoopExit = void (*)(void* cpu);

struct Library {
  CpuOf cpu_of = emu::library_function<CpuOf>("qemu_get_cpu_arm");
  RestoreState restore = emu::library_function<RestoreState>("cpu_restore_state_arm");
  LoopExit loop_exit = emu::library_function<LoopExit>("cpu_loop_exit_arm");
  bool known_version = emu::library_internals_known();
};

const Library& library() {
  static const Library lib;
  return lib;
}

// The x86-64 stub after a helper call returning at ip: at most one register-to-register move of
// the loaded value (mov, movzx, movsx or movsxd, with an optional REX prefix), then `jmp rel32`.
// The jump's target; nothing for any other code.
std::optional<uintptr_t> stub_return(uintptr_t ip) {
  const auto* code = reinterpret_cast<const uint8_t*>(ip);
  size_t at = (code[0] & 0xF0) == 0x40 ? 1 : 0;  // REX
  if ((code[at] == 0x89 || code[at] == 0x8B || code[at] == 0x63) && (code[at + 1] & 0xC0) == 0xC0) {
    at += 2;
  } else if (code[at] == 0x0F &&
             (code[at + 1] == 0xB6 || code[at + 1] == 0xB7 || code[at + 1] == 0xBE ||
              code[at + 1] == 0xBF) &&
             (code[at + 2] & 0xC0) == 0xC0) {
    at += 3;
  } else {
    at = 0;
  }
  if (code[at] != 0xE9) return std::nullopt;
  int32_t rel = 0;
  std::memcpy(&rel, code + at + 1, 4);
  const uintptr_t target = ip + at + 5 + static_cast<uintptr_t>(static_cast<intptr_t>(rel));
  if (target >= ip) return std::nullopt;  // the stub follows the block's code
  return target;
}

struct Walk {
  void* cpu;
  bool restored = false;
};

_Unwind_Reason_Code try_frame(_Unwind_Context* context, void* arg) {
  Walk& walk = *static_cast<Walk*>(arg);
  const uintptr_t ip = _Unwind_GetIP(context);
  // cpu_restore_state() answers false for an address outside translated code.
  if (ip == 0 || !library().restore(walk.cpu, ip, false)) return _URC_NO_REASON;
  // A store's helper returns into the block's code itself (the stub calls it as a tail call).
  const auto back = stub_return(ip);
  walk.restored = !back || library().restore(walk.cpu, *back, false);
  return _URC_END_OF_STACK;
}

}  // namespace

namespace emu {

bool sync_pc_to_access(uc_engine* uc) {
#if defined(__x86_64__)
  if (!library().known_version) return false;
  Walk walk{library().cpu_of(uc, UNASSIGNED_INDEX)};
  if (walk.cpu == nullptr) return false;
  _Unwind_Backtrace(&try_frame, &walk);
  return walk.restored;
#else
  (void)uc;
  return false;
#endif
}

void fault_access(uc_engine* uc) {
  if (!sync_pc_to_access(uc)) return;
  uc_emu_stop(uc);
  library().loop_exit(library().cpu_of(uc, UNASSIGNED_INDEX));
}

}  // namespace emu
