// The PC of the instruction making the memory access being served (access_pc.cpp).
#pragma once

#include <unicorn/unicorn.h>

namespace emu {

// Called inside a memory callback of uc (an access the CPU is making now): brings the CPU's PC
// to the instruction making it, where the CPU emulator keeps only the start of its block. False
// when it cannot (another version of the library, or no translated code below the caller).
bool sync_pc_to_access(uc_engine* uc);

}  // namespace emu
