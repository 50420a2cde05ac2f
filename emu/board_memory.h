// The board's plain memory (ITCM, the SRAMs, backup SRAM) and the flash array behind it, as host
// bytes: what the CPU emulator maps, and what frames, vectors and inspection read and write
// without going through the CPU emulator.
#pragma once

#include <cstdint>
#include <vector>

#include "emu/ram_map.h"
#include "sim/chip.h"

namespace emu {

class BoardMemory {
 public:
  explicit BoardMemory(sim::Chip& chip);

  struct Ram {
    uint32_t base, size;
    std::vector<uint8_t> mem;
  };
  std::vector<Ram>& rams() { return rams_; }
  // Power-on: RAM holds zeros.
  void clear();

  // Host memory behind CPU memory (flash and RAM), for reading code and data; nullptr when
  // [addr, addr + size) is not all in one of them.
  const uint8_t* host_code(uint64_t addr, uint32_t size) const;
  // The same for RAM only, for writing.
  uint8_t* host_ram(uint32_t addr, uint32_t size);

 private:
  sim::Chip& chip_;
  std::vector<Ram> rams_;
};

}  // namespace emu
