// The CPU emulator's lookup of the memory region behind an address, cached.
//
// Unicorn 2.0.1 looks the region up (a binary search over every mapping) for each guest access
// that leaves its fast path: each access to a peripheral and each store to flash, and every store
// to RAM until ram_store_check.cpp lets it take the fast path. The library's lookup is exported
// and called through its procedure linkage table, so this definition replaces it (h7_emu's users
// export it: see CMakeLists.txt) and keeps what it found per 1 KiB page. The emulator maps its
// memory once, when it opens a CPU, and never unmaps or splits a region; a page's region stays
// until the CPU is closed, which forgets every entry. Lookups that find nothing are not kept (a
// region may be mapped there next). Only CPUs given to cache_regions() are served from the
// cache; on another version of the library every lookup goes to the library.
#include "emu/region_cache.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "emu/cpu_library.h"

namespace {

using Lookup = void* (*)(void* uc, uint64_t address);

constexpr unsigned PAGE_BITS = 10;

// Bumped when the CPUs served change: entries of an earlier generation are not used.
std::atomic<uint64_t> generation{1};
std::mutex served_lock;
std::vector<const void*> served;

// Whether uc's lookups are kept; each thread keeps the answer for the last CPU it asked about
// until the list changes.
bool is_served(const void* uc, uint64_t now) {
  thread_local const void* last = nullptr;
  thread_local uint64_t last_generation = 0;
  thread_local bool last_served = false;
  if (last != uc || last_generation != now) {
    const std::lock_guard lock(served_lock);
    last = uc;
    last_generation = now;
    last_served = std::ranges::find(served, uc) != served.end();
  }
  return last_served;
}

struct Entry {
  const void* uc = nullptr;
  uint64_t page = 0;
  uint64_t generation = 0;
  void* region = nullptr;
};
thread_local std::array<Entry, 256> entries{};

// Spreads the pages over the entries: the pages in use (flash, the stacks, a few peripherals)
// often share their low bits.
size_t slot(uint64_t page) {
  return static_cast<size_t>((page * 0x9E3779B97F4A7C15u) >> 56);
}

struct Library {
  Lookup lookup = emu::library_function<Lookup>("memory_mapping");
  bool known_version = emu::library_internals_known();
};

const Library& library() {
  static const Library lib;
  return lib;
}

}  // namespace

namespace emu {

void cache_regions(uc_engine* uc) {
  const std::lock_guard lock(served_lock);
  served.push_back(uc);
  generation.fetch_add(1, std::memory_order_relaxed);
}

void forget_regions(uc_engine* uc) {
  const std::lock_guard lock(served_lock);
  std::erase(served, uc);
  generation.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace emu

extern "C" void* memory_mapping(void* uc, uint64_t address) {
  const Library& lib = library();
  if (!lib.known_version) return lib.lookup(uc, address);
  const uint64_t page = address >> PAGE_BITS;
  const uint64_t now = generation.load(std::memory_order_relaxed);
  Entry& e = entries[slot(page)];
  if (e.uc == uc && e.page == page && e.generation == now) return e.region;
  void* region = lib.lookup(uc, address);
  if (region != nullptr && is_served(uc, now)) e = Entry{uc, page, now, region};
  return region;
}
