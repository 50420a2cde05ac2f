// The Cortex-M7's L1 caches as the board keeps them (Cortex-M7 TRM, "Level 1 memory system":
// 16 KiB each here, 32-byte lines), their enables and the maintenance operations on them. What
// goes through them is core_caches.cpp's.
#pragma once

#include <cstdint>

#include "emu/l1_cache.h"

namespace emu {

class CoreCaches {
 public:
  // Without `modelled` (caches_and_stalls off) they are never on.
  explicit CoreCaches(bool modelled) : modelled_(modelled) {}

  // A fresh CPU: both empty.
  void reset();
  // CCR.IC, CCR.DC and CCR.BFHFNMIGN, kept from the last CPU write of CCR (and the reset):
  // looked at for every flash block and flash load.
  void note_ccr(uint32_t ccr);
  bool icache_on() const { return icache_enabled_; }
  bool dcache_on() const { return dcache_enabled_; }
  bool bus_faults_ignored() const { return bus_faults_ignored_; }
  // A write to the system control space: false when word is not a cache maintenance register.
  bool maintenance(uint32_t word, uint32_t value);
  // A store to flash updates a line that holds its address (write-through).
  void note_flash_store(uint32_t addr, uint32_t value);

  L1Cache icache{16 * 1024, 2};
  L1Cache dcache{16 * 1024, 4};

 private:
  bool modelled_;
  bool icache_enabled_ = false, dcache_enabled_ = false;
  bool bus_faults_ignored_ = false;
};

}  // namespace emu
