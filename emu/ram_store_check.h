// The CPU emulator's check for translated code behind guest stores to RAM (ram_store_check.cpp).
#pragma once

#include <unicorn/unicorn.h>

namespace emu {

// `uc` runs code from somewhere other than flash: from now on every store of its CPU to RAM is
// checked. A CPU that runs such code says so once, before the code's first store.
void note_code_outside_flash(uc_engine* uc);

// `uc`, whose CPU ran code outside flash, is about to be closed: what was noted of its CPU goes
// (a new CPU may take its place).
void forget_store_checks(uc_engine* uc);

}  // namespace emu
