// The board's plain memory and the flash array as host bytes.
#include "emu/board_memory.h"

#include <algorithm>

#include "hw/regs.h"

namespace emu {

BoardMemory::BoardMemory(sim::Chip& chip) : chip_(chip) {
  for (const RamSpec& r : RAMS) rams_.push_back({r.base, r.size, std::vector<uint8_t>(r.size)});
}

void BoardMemory::clear() {
  // Fills in place without resizing, so the pointers start_cpu mapped into the CPU emulator stay
  // valid.
  for (Ram& r : rams_) std::fill(r.mem.begin(), r.mem.end(), 0);
}

const uint8_t* BoardMemory::host_code(uint64_t addr, uint32_t size) const {
  // The 64-bit sum cannot wrap for a 32-bit address, and a range running past the array's end is
  // refused whole.
  if (addr >= FLASH_ARRAY_BASE && addr + size <= FLASH_ARRAY_BASE + FLASH_ARRAY_SIZE) {
    return chip_.flash().data() + (addr - FLASH_ARRAY_BASE);
  }
  for (const Ram& r : rams_) {
    if (addr >= r.base && addr + size <= uint64_t{r.base} + r.size)
      return r.mem.data() + (addr - r.base);
  }
  return nullptr;
}

uint8_t* BoardMemory::host_ram(uint32_t addr, uint32_t size) {
  for (Ram& r : rams_) {
    // Widened before adding: in 32 bits, 0xFFFFFFF0 + 0x20 would wrap to 0x10 and pass.
    if (addr >= r.base && uint64_t{addr} + size <= uint64_t{r.base} + r.size)
      return r.mem.data() + (addr - r.base);
  }
  return nullptr;
}

}  // namespace emu
