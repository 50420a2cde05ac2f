// Plain memory of the chip: where CPU stores go straight to memory (flash takes its stores
// through the flash controller, peripherals through their registers).
#pragma once

#include <cstdint>

namespace emu {

struct RamSpec {
  uint32_t base, size;
};
inline constexpr RamSpec RAMS[] = {
    {0x00000000, 0x00010000},  // ITCM
    {0x20000000, 0x00020000},  // DTCM
    {0x24000000, 0x00080000},  // AXI SRAM
    {0x30000000, 0x00048000},  // SRAM1 to SRAM3
    {0x38000000, 0x00010000},  // SRAM4
    {0x38800000, 0x00001000},  // backup SRAM
};

constexpr bool in_ram(uint64_t address) {
  for (const RamSpec& r : RAMS) {
    if (address - r.base < r.size) return true;
  }
  return false;
}

}  // namespace emu
