// The CPU emulator's check for translated code behind every guest store to RAM, skipped while it
// cannot find any.
//
// Unicorn 2.0.1 keeps no dirty bits for RAM pages, so each store to RAM takes its slow path and
// looks for translated code on the page written: a search tree is built and freed for every
// store, about five times the cost of the store itself. Translated code exists only where code has
// run. Here code runs from flash, which CPU stores never reach (they go to the flash
// controller); while no board in the process has run code from anywhere else, no RAM page holds
// translated code and the check would find nothing.
//
// The library's three functions of that check, and the two range invalidations that share its
// lock (translated code dropped after flash changes), are exported and called through its
// procedure linkage table, so these definitions replace them (h7_emu's users export them: see
// CMakeLists.txt). Every call goes on to the library's own unless the check is known to find
// nothing: never on another version of the library, once code has run outside flash, or inside
// a range invalidation.
#include "emu/ram_store_check.h"

#include <atomic>
#include <cstdint>

#include "emu/cpu_library.h"

namespace {

std::atomic<bool> code_ran_outside_flash{false};
thread_local int range_invalidations = 0;  // depth of the library's range invalidations running

// Stands for the page set of a store whose check is skipped.
char skipped_pages;

using Lock = void* (*)(void* uc, uint64_t start, uint64_t end);
using Unlock = void (*)(void* pages);
using CheckPage = void (*)(void* uc, void* pages, uint64_t start, int len, uintptr_t retaddr);
using Invalidate = void (*)(void* uc, uint64_t start, uint64_t end);

using emu::library_function;

struct Library {
  Lock lock = library_function<Lock>("page_collection_lock_arm");
  Unlock unlock = library_function<Unlock>("page_collection_unlock_arm");
  CheckPage check_page = library_function<CheckPage>("tb_invalidate_phys_page_fast_arm");
  Invalidate range = library_function<Invalidate>("tb_invalidate_phys_range_arm");
  Invalidate page_range = library_function<Invalidate>("tb_invalidate_phys_page_range_arm");
  bool known_version = emu::library_internals_known();
};

const Library& library() {
  static const Library lib;
  return lib;
}

bool skip_check(uint64_t start, uint64_t end) {
  // A store is at most eight bytes; the library's own callers pass ranges of their own.
  return end - start <= 8 && range_invalidations == 0 && library().known_version &&
         !code_ran_outside_flash.load(std::memory_order_relaxed);
}

}  // namespace

namespace emu {

void note_code_outside_flash() {
  code_ran_outside_flash.store(true, std::memory_order_relaxed);
}

}  // namespace emu

extern "C" {

void* page_collection_lock_arm(void* uc, uint64_t start, uint64_t end) {
  if (skip_check(start, end)) return &skipped_pages;
  return library().lock(uc, start, end);
}

void page_collection_unlock_arm(void* pages) {
  if (pages != &skipped_pages) library().unlock(pages);
}

void tb_invalidate_phys_page_fast_arm(void* uc, void* pages, uint64_t start, int len,
                                      uintptr_t retaddr) {
  if (pages != &skipped_pages) library().check_page(uc, pages, start, len, retaddr);
}

void tb_invalidate_phys_range_arm(void* uc, uint64_t start, uint64_t end) {
  ++range_invalidations;
  library().range(uc, start, end);
  --range_invalidations;
}

void tb_invalidate_phys_page_range_arm(void* uc, uint64_t start, uint64_t end) {
  ++range_invalidations;
  library().page_range(uc, start, end);
  --range_invalidations;
}

}  // extern "C"
