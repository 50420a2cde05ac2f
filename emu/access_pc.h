// The PC of the instruction making the memory access being served (access_pc.cpp).
#pragma once

#include <unicorn/unicorn.h>

namespace emu {

// Called inside a memory callback of uc (an access the CPU is making now): brings the CPU's PC
// to the instruction making it, where the CPU emulator keeps only the start of its block. False
// when it cannot (another version of the library, or no translated code below the caller).
bool sync_pc_to_access(uc_engine* uc);

// Called inside a memory callback of uc: the access faults at its own instruction. The PC is
// brought to it and the CPU stops before the instruction completes: this does not return (the
// library leaves the block as it does for its own faults). Returns only when it cannot (as
// sync_pc_to_access()); the access then completes.
void fault_access(uc_engine* uc);

}  // namespace emu
