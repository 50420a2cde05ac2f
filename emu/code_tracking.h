// Which code the CPU has run and what each block of it is: flash pages code ran from (only their
// translated code can go stale when the flash under them changes) and RAM pages (whose stores
// then stay checked for translated code, ram_store_check.h), and, for flash blocks, what a
// block is, kept until its translated code is dropped.
#pragma once

#include <unicorn/unicorn.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "emu/board_memory.h"
#include "hw/regs.h"
#include "sim/chip.h"

namespace emu {

inline constexpr uint32_t PAGE = 0x1000;

struct BlockInfo {
  uint32_t addr = 0, size = 0;  // addr 0: empty (no flash there)
  unsigned insns = 0;
  bool spin = false;  // a branch to itself
  bool fp = false;    // holds a floating-point instruction (or its code is not known)
  // Holds CPSIE or an MSR to PRIMASK, BASEPRI, BASEPRI_MAX or FAULTMASK, which may lower the
  // execution priority (or its code is not known).
  bool unmasks = false;
  // L1Cache::changes() of the instruction cache when all its lines were last found there.
  uint64_t cached_at = ~uint64_t{0};
};

class CodeTracking {
 public:
  explicit CodeTracking(const BoardMemory& memory) : memory_(memory) {}

  // A fresh CPU: no code has run, nothing is kept.
  void start(uc_engine* uc);

  // What a block of code is. The fast paths, a kept flash block and a kept RAM block whose bytes
  // are unchanged, are inline: they run before every block.
  BlockInfo& block(uint64_t addr, uint32_t size) {
    if (addr - FLASH_ARRAY_BASE < FLASH_ARRAY_SIZE) {
      BlockInfo& slot = blocks_[(addr >> 1) % blocks_.size()];
      if (slot.addr == addr && slot.size == size) return slot;
      return slot = examine(addr, size);
    }
    RamBlock& slot = ram_blocks_[(addr >> 1) % ram_blocks_.size()];
    if (slot.host != nullptr && slot.info.addr == addr && slot.info.size == size &&
        std::memcmp(slot.host, slot.code.data(), size) == 0) {
      return slot.info;
    }
    return ram_block(slot, addr, size);
  }

  // [begin, end) of flash may change: an erase or a flash word's programming started.
  void flash_changing(uint32_t begin, uint32_t end);
  // Whether translated code may have to be dropped: a changing flash page is one code ran from.
  bool stale() const {
    for (size_t w = 0; w < PAGE_WORDS; ++w) {
      if (changing_pages_[w] & flash_code_pages_[w]) return true;
    }
    return false;
  }
  // Drops translated code of flash that a program or erase may have changed (of the pages code
  // ran from); the changing pages are let go once both of chip's banks are idle.
  void refresh(const sim::Chip& chip);

 private:
  // A block outside flash, kept with the bytes it was examined from: code in RAM may be
  // rewritten, and a block whose bytes are the same is the same block.
  struct RamBlock {
    BlockInfo info;
    const uint8_t* host = nullptr;  // the RAM behind it; nullptr: empty, or not kept
    std::array<uint8_t, 32> code{};
  };
  BlockInfo& ram_block(RamBlock& slot, uint64_t addr, uint32_t size);
  BlockInfo examine(uint64_t addr, uint32_t size);
  void note_flash_code(uint64_t addr, uint32_t size);

  // Flash pages as bits, 64 a word.
  static constexpr size_t PAGE_WORDS = FLASH_ARRAY_SIZE / PAGE / 64;
  using Pages = std::array<uint64_t, PAGE_WORDS>;

  const BoardMemory& memory_;
  uc_engine* uc_ = nullptr;
  Pages changing_pages_{};  // pages whose code may be stale
  bool changing_ = false;   // any of them
  Pages flash_code_pages_{};
  std::array<BlockInfo, 4096> blocks_{};
  std::array<RamBlock, 1024> ram_blocks_{};
  std::vector<uint64_t> ram_code_pages_;
};

}  // namespace emu
