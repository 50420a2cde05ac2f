// One of the Cortex-M7's level-1 caches as the emulator models it (Cortex-M7 TRM, "Level 1
// memory system"): set-associative with 32-byte lines, each line keeping the copy it was filled
// with, so a hit shows what the line held, not what the memory behind it holds now.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace emu {

class L1Cache {
 public:
  static constexpr uint32_t LINE = 32;

  // size in bytes; ways a power of two.
  L1Cache(uint32_t size, unsigned ways);

  // The cached copy of the line holding addr; nullptr on a miss.
  uint8_t* find(uint32_t addr);
  // Allocates the line holding addr with LINE bytes, in the set's next way in turn (the
  // replacement order is not architectural; a fixed one keeps runs deterministic).
  void fill(uint32_t addr, const uint8_t* bytes);
  // By address: ICIMVAU, DCIMVAC, DCCIMVAC.
  void invalidate(uint32_t addr);
  // By set and way (DCISW, DCCISW): the way in the top bits of the operand, the set from bit 5
  // (ARMv7-M, "Cache maintenance operations").
  void invalidate_set_way(uint32_t operand);
  // ICIALLU.
  void invalidate_all();
  // Grows with every allocation and invalidation: lines found present stay present until it
  // changes.
  uint64_t changes() const { return changes_; }

 private:
  struct Line {
    bool valid = false;
    uint32_t tag = 0;  // the line's address
    std::array<uint8_t, LINE> data{};
  };

  unsigned ways_, sets_, way_shift_;
  std::vector<Line> lines_;  // set by set, the ways of a set together
  std::vector<uint8_t> next_way_;
  uint64_t changes_ = 0;

  unsigned set_of(uint32_t addr) const { return (addr / LINE) % sets_; }
  Line* line_of(uint32_t addr);
};

}  // namespace emu
