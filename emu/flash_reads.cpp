// CPU data reads of flash, each seen by the emulator, while reads of RAM keep the CPU
// emulator's inline fast path.
//
// Unicorn 2.0.1 reads mapped memory inline from translated code, unseen, and a memory-read hook
// would send every load of every address to its slow path. Its TLB fill asks, through an
// exported function called through its procedure linkage table, whether a watchpoint covers the
// page; a page with a read watchpoint gets an entry that sends loads (only loads: fetches and
// stores have entries of their own) to the slow path, which calls the watchpoint check, again
// through the linkage table, with the exact address and size, just before it reads the host
// memory behind the page. Both are replaced here (h7_emu's users export them: see
// CMakeLists.txt): flash pages of a watched CPU report a read watchpoint, and the check of such
// a read goes to the CPU's sink. Everything else goes on to the library's own functions. The
// emulator sets no watchpoints of its own. A load the sink refuses (a bus error) is unwound the
// way the library's own watchpoint hits are, to its instruction, so the fault is precise.
#include "emu/flash_reads.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "emu/cpu_library.h"
#include "hw/regs.h"

namespace {

constexpr int BP_MEM_READ = 0x01;  // the library's watchpoint flag for reads
constexpr int UNASSIGNED_INDEX = -1;

using AddressMatches = int (*)(void* cpu, uint64_t addr, uint64_t len);
using CheckWatchpoint = void (*)(void* cpu, uint64_t addr, uint64_t len, uint32_t attrs, int flags,
                                 uintptr_t ra);
using CpuOf = void* (*)(uc_engine* uc, int index);
using ExitRestore = void (*)(void* cpu, uintptr_t ra);

struct Library {
  AddressMatches matches =
      emu::library_function<AddressMatches>("cpu_watchpoint_address_matches_arm");
  CheckWatchpoint check = emu::library_function<CheckWatchpoint>("cpu_check_watchpoint_arm");
  CpuOf cpu_of = emu::library_function<CpuOf>("qemu_get_cpu_arm");
  // Unwinds translated code to the instruction of return address ra, which is not executed.
  ExitRestore exit_restore = emu::library_function<ExitRestore>("cpu_loop_exit_restore_arm");
  bool known_version = emu::library_internals_known();
};

const Library& library() {
  static const Library lib;
  return lib;
}

struct Watch {
  void* cpu;
  emu::FlashReadSink sink;
  void* context;
};

// The count keeps processes without a watched CPU from taking the lock; each thread keeps the
// watch it found last until the list changes (generation).
std::atomic<int> watch_count{0};
std::atomic<uint64_t> generation{1};
std::mutex watch_lock;
std::vector<Watch> watches;

void changed() {
  watch_count.store(static_cast<int>(watches.size()), std::memory_order_release);
  generation.fetch_add(1, std::memory_order_acq_rel);
}

// The watch of cpu; nullptr when it has none.
const Watch* watch_of(void* cpu) {
  if (watch_count.load(std::memory_order_acquire) == 0) return nullptr;
  thread_local Watch last{};
  thread_local uint64_t last_generation = 0;
  if (last.cpu == cpu && last_generation == generation.load(std::memory_order_acquire)) {
    return &last;
  }
  const std::lock_guard lock(watch_lock);
  const auto it = std::ranges::find(watches, cpu, &Watch::cpu);
  if (it == watches.end()) return nullptr;
  last = *it;
  last_generation = generation.load(std::memory_order_acquire);
  return &last;
}

bool in_flash(uint64_t addr) {
  return addr - FLASH_ARRAY_BASE < FLASH_ARRAY_SIZE;
}

}  // namespace

namespace emu {

bool watch_flash_reads(uc_engine* uc, FlashReadSink sink, void* context) {
  if (!library().known_version) return false;
  void* cpu = library().cpu_of(uc, UNASSIGNED_INDEX);
  if (cpu == nullptr) return false;
  const std::lock_guard lock(watch_lock);
  watches.push_back({cpu, sink, context});
  changed();
  return true;
}

void unwatch_flash_reads(uc_engine* uc) {
  if (!library().known_version) return;
  void* cpu = library().cpu_of(uc, UNASSIGNED_INDEX);
  const std::lock_guard lock(watch_lock);
  std::erase_if(watches, [cpu](const Watch& w) { return w.cpu == cpu; });
  changed();
}

}  // namespace emu

extern "C" int cpu_watchpoint_address_matches_arm(void* cpu, uint64_t addr, uint64_t len) {
  const int own = library().matches(cpu, addr, len);
  if (in_flash(addr) && watch_of(cpu) != nullptr) return own | BP_MEM_READ;
  return own;
}

extern "C" void cpu_check_watchpoint_arm(void* cpu, uint64_t addr, uint64_t len, uint32_t attrs,
                                         int flags, uintptr_t ra) {
  if ((flags & BP_MEM_READ) != 0 && in_flash(addr)) {
    if (const Watch* w = watch_of(cpu)) {
      if (!w->sink(w->context, static_cast<uint32_t>(addr), static_cast<unsigned>(len))) {
        library().exit_restore(cpu, ra);
      }
      return;
    }
  }
  library().check(cpu, addr, len, attrs, flags, ra);
}
