// The CPU emulator's lookup of the memory region behind an address, cached (region_cache.cpp).
#pragma once

#include <unicorn/unicorn.h>

namespace emu {

// From now on the regions found for uc are kept. Once its memory is mapped: the emulator maps
// it once per CPU and never unmaps.
void cache_regions(uc_engine* uc);
// Before uc is closed: regions found for it may be gone.
void forget_regions(uc_engine* uc);

}  // namespace emu
