// The level-1 cache model: lookup, allocation and invalidation.
#include "emu/l1_cache.h"

#include <bit>
#include <cstring>

namespace emu {

L1Cache::L1Cache(uint32_t size, unsigned ways)
    : ways_(ways),
      sets_(size / LINE / ways),
      way_shift_(32 - static_cast<unsigned>(std::countr_zero(ways))),
      lines_(size / LINE),
      next_way_(sets_) {}

L1Cache::Line* L1Cache::line_of(uint32_t addr) {
  const uint32_t tag = addr & ~(LINE - 1);
  Line* set = &lines_[set_of(addr) * ways_];
  for (unsigned w = 0; w < ways_; ++w) {
    if (set[w].valid && set[w].tag == tag) return &set[w];
  }
  return nullptr;
}

uint8_t* L1Cache::find(uint32_t addr) {
  Line* line = line_of(addr);
  return line != nullptr ? line->data.data() : nullptr;
}

void L1Cache::fill(uint32_t addr, const uint8_t* bytes) {
  const unsigned s = set_of(addr);
  Line& line = lines_[s * ways_ + next_way_[s]];
  next_way_[s] = static_cast<uint8_t>((next_way_[s] + 1) % ways_);
  ++changes_;
  line.valid = true;
  line.tag = addr & ~(LINE - 1);
  std::memcpy(line.data.data(), bytes, LINE);
}

void L1Cache::invalidate(uint32_t addr) {
  if (Line* line = line_of(addr)) {
    line->valid = false;
    ++changes_;
  }
}

void L1Cache::invalidate_set_way(uint32_t operand) {
  const unsigned way = ways_ == 1 ? 0 : operand >> way_shift_;
  const unsigned set = (operand / LINE) % sets_;
  lines_[set * ways_ + way].valid = false;
  ++changes_;
}

void L1Cache::invalidate_all() {
  for (Line& line : lines_) line.valid = false;
  ++changes_;
}

}  // namespace emu
