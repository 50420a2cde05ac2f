// The code the CPU has run: blocks described once, flash pages and RAM pages noted.
#include "emu/code_tracking.h"

#include <algorithm>

#include "emu/ram_store_check.h"

namespace emu {

namespace {

bool thumb32(uint16_t hw) {
  return (hw & 0xF800) >= 0xE800;
}

unsigned count_instructions(const uint8_t* code, uint32_t size) {
  unsigned n = 0;
  for (uint32_t i = 0; i + 1 < size; i += 2, ++n) {
    if (thumb32(static_cast<uint16_t>(code[i] | code[i + 1] << 8))) i += 2;
  }
  return n;
}

// Floating-point instructions are coprocessor instructions (first halfword 111x 11xx ...): the
// Cortex-M7 has no other coprocessor.
bool has_fp_instruction(const uint8_t* code, uint32_t size) {
  for (uint32_t i = 0; i + 1 < size; i += 2) {
    const auto hw = static_cast<uint16_t>(code[i] | code[i + 1] << 8);
    if ((hw & 0xEC00) == 0xEC00) return true;
    if (thumb32(hw)) i += 2;
  }
  return false;
}

// CPSIE (T1: 1011 0110 0110 0AIF) and MSR to a special register 16 to 19 (T1: 1111 0011
// 1000 Rn, 10x0 mask 00 SYSm), ARMv7-M B5.2.1 and B5.2.3.
bool has_unmasking(const uint8_t* code, uint32_t size) {
  for (uint32_t i = 0; i + 1 < size; i += 2) {
    const auto hw = static_cast<uint16_t>(code[i] | code[i + 1] << 8);
    if ((hw & 0xFFF8) == 0xB660 && (hw & 7) != 0) return true;
    if (!thumb32(hw)) continue;
    if (i + 3 < size && (hw & 0xFFF0) == 0xF380) {
      const auto hw2 = static_cast<uint16_t>(code[i + 2] | code[i + 3] << 8);
      const unsigned sysm = hw2 & 0xFF;
      if ((hw2 & 0xD300) == 0x8000 && sysm >= 16 && sysm <= 19) return true;
    }
    i += 2;
  }
  return false;
}

bool is_self_branch(const uint8_t* code, uint32_t size) {
  if (size == 2) return code[0] == 0xFE && code[1] == 0xE7;  // b.n .
  return size == 4 && code[0] == 0xFF && code[1] == 0xF7 && code[2] == 0xFE && code[3] == 0xBF;
}

}  // namespace

void CodeTracking::start(uc_engine* uc) {
  uc_ = uc;
  changing_pages_ = {};
  changing_ = false;
  flash_code_pages_ = {};
  blocks_ = {};
  ram_blocks_ = {};
  ram_code_pages_.clear();
}

BlockInfo& CodeTracking::ram_block(RamBlock& slot, uint64_t addr, uint32_t size) {
  slot.info = examine(addr, size);
  const uint8_t* code = memory_.host_code(addr, size);
  slot.host = size <= slot.code.size() ? code : nullptr;
  if (slot.host != nullptr) std::memcpy(slot.code.data(), code, size);
  return slot.info;
}

BlockInfo CodeTracking::examine(uint64_t addr, uint32_t size) {
  if (addr - FLASH_ARRAY_BASE >= FLASH_ARRAY_SIZE) {
    for (const uint64_t page : {addr / CODE_PAGE, (addr + std::max(size, 1u) - 1) / CODE_PAGE}) {
      if (std::ranges::find(ram_code_pages_, page) != ram_code_pages_.end()) continue;
      ram_code_pages_.push_back(page);
      note_code_page(uc_, page);
    }
  }
  note_flash_code(addr, size);
  const uint8_t* code = memory_.host_code(addr, size);
  return BlockInfo{static_cast<uint32_t>(addr),
                   size,
                   code != nullptr ? count_instructions(code, size) : (size + 1) / 2,
                   code != nullptr && is_self_branch(code, size),
                   code == nullptr || has_fp_instruction(code, size),
                   code == nullptr || has_unmasking(code, size)};
}

void CodeTracking::note_flash_code(uint64_t addr, uint32_t size) {
  for (const uint64_t a : {addr, addr + std::max(size, 1u) - 1}) {
    if (a < FLASH_ARRAY_BASE || a >= FLASH_ARRAY_BASE + FLASH_ARRAY_SIZE) continue;
    const uint64_t page = (a - FLASH_ARRAY_BASE) / PAGE;
    flash_code_pages_[page / 64] |= uint64_t{1} << (page % 64);
  }
}

void CodeTracking::flash_changing(uint32_t begin, uint32_t end) {
  for (uint32_t page = (begin - FLASH_ARRAY_BASE) / PAGE;
       page < (end - FLASH_ARRAY_BASE + PAGE - 1) / PAGE; ++page) {
    changing_pages_[page / 64] |= uint64_t{1} << (page % 64);
  }
  changing_ = true;
}

void CodeTracking::refresh(const sim::Chip& chip) {
  if (!changing_) return;
  bool dropped = false;
  for (size_t w = 0; w < PAGE_WORDS; ++w) {
    for (uint64_t bits = changing_pages_[w] & flash_code_pages_[w]; bits != 0; bits &= bits - 1) {
      const auto page =
          static_cast<uint32_t>(64 * w + static_cast<unsigned>(__builtin_ctzll(bits)));
      const uint32_t at = FLASH_ARRAY_BASE + page * PAGE;
      uc_ctl_remove_cache(uc_, at, at + PAGE);
      dropped = true;
    }
    flash_code_pages_[w] &= ~changing_pages_[w];
  }
  if (dropped) blocks_ = {};
  const uint32_t busy = FLASH_SR_BSY | FLASH_SR_QW | FLASH_SR_WBNE;
  if (!chip.powered() || ((chip.peek(FLASH_SR1) | chip.peek(FLASH_SR2)) & busy) == 0) {
    changing_pages_ = {};
    changing_ = false;
  }
}

}  // namespace emu
