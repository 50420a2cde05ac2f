// Lookups in the chip's memory map.
#include "sim/memory_map.h"

#include "sim/lookup_memo.h"

namespace sim {

namespace {

const Block* search_block(uint32_t addr) {
  for (const auto& b : kMemoryMap) {
    if (addr >= b.base && addr - b.base < b.size) return &b;
  }
  return nullptr;
}

}  // namespace

const Block* find_block(uint32_t addr) {
  thread_local LookupMemo<const Block*> found;
  return found.get(addr, search_block);
}

}  // namespace sim
