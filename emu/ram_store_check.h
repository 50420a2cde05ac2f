// The CPU emulator's check for translated code behind guest stores to RAM (ram_store_check.cpp).
#pragma once

namespace emu {

// Code has run from somewhere other than flash: from now on every store to RAM is checked.
void note_code_outside_flash();

}  // namespace emu
