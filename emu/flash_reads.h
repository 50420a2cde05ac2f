// CPU data reads of flash, seen one by one (flash_reads.cpp).
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>

namespace emu {

// Called before the CPU emulator reads size bytes at addr in flash for a load (not a fetch), with
// the context given to watch_flash_reads; what the array holds there when it returns true is
// read. False abandons the load: the CPU goes back to the loading instruction, not executed,
// and stops there (the sink has asked the CPU emulator to stop).
using FlashReadSink = bool (*)(void* context, uint32_t addr, unsigned size);

// Every data read of flash by this CPU goes to sink from now on; before it has run, so that no
// page is in its TLB yet. False on a CPU emulator library whose internals are not known.
bool watch_flash_reads(uc_engine* uc, FlashReadSink sink, void* context);
// Before the CPU is closed.
void unwatch_flash_reads(uc_engine* uc);

}  // namespace emu
