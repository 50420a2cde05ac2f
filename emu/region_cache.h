// The CPU emulator's lookup of the memory region behind an address, cached (region_cache.cpp).
#pragma once

namespace emu {

// A CPU emulator is closed: regions found for it may be gone.
void forget_regions();

}  // namespace emu
