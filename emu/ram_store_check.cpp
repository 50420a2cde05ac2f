// The CPU emulator's check for translated code behind guest stores to RAM, left out while it
// cannot find any.
//
// Unicorn 2.0.1 keeps no dirty bits for RAM pages: it marks every page of memory it enters in
// its TLB "not dirty", so each store to RAM leaves the inline fast path for the slow one, looks
// for translated code on the page written (a search tree built and freed per store) and finds
// the region behind the address: several times the cost of the store itself. Translated code
// exists only where code has run: in flash, which CPU stores never reach (they go to the flash
// controller), and in the RAM pages code has run from (the bootloader's interrupt code in
// ITCM, say). On every other RAM page the check would find nothing.
//
// The library enters a page in the TLB through an exported function that it calls through its
// procedure linkage table, so this definition replaces it (h7_emu's users export it: see
// CMakeLists.txt): it goes on to the library's and then clears the mark of a page of plain RAM
// that no code has run from, with the library's own function for that, so that stores to the
// page take the fast path. Flash keeps its mark: the library checks a mapping's write
// protection on the slow path only, and that check sends flash stores to the flash controller.
// Peripheral pages keep flags of their own, which the library's function leaves alone. A RAM
// page that code starts to run from keeps its mark from then on: the CPU forgets its TLB first,
// so that stores to the page refill it marked and are checked again. Only the pages of CPUs given
// to skip_store_checks() are cleared.
#include "emu/ram_store_check.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "emu/cpu_library.h"
#include "emu/ram_map.h"

namespace {

// The library leaves the index of its one CPU unassigned.
constexpr int UNASSIGNED_INDEX = -1;

using EnterPage = void (*)(void* cpu, uint32_t vaddr, uint64_t paddr, uint32_t attrs, int prot,
                           int mmu_idx, uint32_t size);
using ClearMark = void (*)(void* cpu, uint32_t vaddr);
using CpuOf = void* (*)(uc_engine* uc, int index);
using ForgetTlb = void (*)(void* cpu);

using emu::library_function;

struct Library {
  EnterPage enter_page = library_function<EnterPage>("tlb_set_page_with_attrs_arm");
  ClearMark clear_mark = library_function<ClearMark>("tlb_set_dirty_arm");
  CpuOf cpu_of = library_function<CpuOf>("qemu_get_cpu_arm");
  ForgetTlb forget_tlb = library_function<ForgetTlb>("tlb_flush_arm");
  bool known_version = emu::library_internals_known();
};

const Library& library() {
  static const Library lib;
  return lib;
}

void* cpu_of(uc_engine* uc) {
  void* cpu = library().cpu_of(uc, UNASSIGNED_INDEX);
  if (cpu == nullptr) {
    std::fprintf(stderr, "the CPU emulator library has no CPU\n");
    std::abort();
  }
  return cpu;
}

// The CPUs whose plain RAM pages skip the check, and the RAM pages each has run code from. Most
// processes have none, and the count keeps their TLB fills from taking the lock.
struct CodePage {
  void* cpu;
  uint64_t page;
};
std::atomic<int> cpu_count{0};
std::mutex checked_lock;
std::vector<void*> cpus;
std::vector<CodePage> checked;

bool skips_check(void* cpu, uint64_t paddr) {
  if (cpu_count.load(std::memory_order_acquire) == 0) return false;
  const std::lock_guard lock(checked_lock);
  return std::ranges::find(cpus, cpu) != cpus.end() &&
         std::ranges::none_of(checked, [cpu, page = paddr / emu::CODE_PAGE](const CodePage& c) {
           return c.cpu == cpu && c.page == page;
         });
}

}  // namespace

namespace emu {

void skip_store_checks(uc_engine* uc) {
  if (!library().known_version) return;
  void* cpu = cpu_of(uc);
  const std::lock_guard lock(checked_lock);
  cpus.push_back(cpu);
  cpu_count.store(static_cast<int>(cpus.size()), std::memory_order_release);
}

void note_code_page(uc_engine* uc, uint64_t page) {
  if (!library().known_version) return;
  void* cpu = cpu_of(uc);
  {
    const std::lock_guard lock(checked_lock);
    if (std::ranges::find(cpus, cpu) == cpus.end()) return;
    checked.push_back({cpu, page});
  }
  library().forget_tlb(cpu);
}

void forget_store_checks(uc_engine* uc) {
  if (!library().known_version) return;
  void* cpu = cpu_of(uc);
  const std::lock_guard lock(checked_lock);
  std::erase(cpus, cpu);
  std::erase_if(checked, [cpu](const CodePage& c) { return c.cpu == cpu; });
  cpu_count.store(static_cast<int>(cpus.size()), std::memory_order_release);
}

}  // namespace emu

extern "C" void tlb_set_page_with_attrs_arm(void* cpu, uint32_t vaddr, uint64_t paddr,
                                            uint32_t attrs, int prot, int mmu_idx, uint32_t size) {
  const Library& lib = library();
  lib.enter_page(cpu, vaddr, paddr, attrs, prot, mmu_idx, size);
  if (lib.known_version && emu::in_ram(paddr) && skips_check(cpu, paddr)) {
    lib.clear_mark(cpu, vaddr);
  }
}
