// The CPU emulator's check for translated code behind guest stores to RAM (ram_store_check.cpp).
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>

namespace emu {

// The unit of the CPU emulator's TLB.
inline constexpr uint32_t CODE_PAGE = 0x400;

// From now on the stores of uc's CPU to RAM pages no code has run from skip the check. Before
// it has run.
void skip_store_checks(uc_engine* uc);

// `uc` runs code from RAM page `page` (address / CODE_PAGE): from now on every store of its CPU
// to that page is checked. Said once per page, before the code's first store; nothing to do for
// a CPU that checks every store.
void note_code_page(uc_engine* uc, uint64_t page);

// `uc` is about to be closed: what was noted of its CPU goes (a new CPU may take its place).
void forget_store_checks(uc_engine* uc);

}  // namespace emu
