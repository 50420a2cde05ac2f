// What a lookup by address found, kept for the addresses met last: a small direct-mapped table
// for lookups whose answer never changes (a fixed memory map). Firmware keeps coming back to a
// few registers, so most lookups are answered from the table.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace sim {

template <class T, size_t N = 64>
class LookupMemo {
  static_assert(std::has_single_bit(N));

 public:
  // lookup(addr) the first time addr is met here (or after another address took its entry).
  template <class Lookup>
  const T& get(uint32_t addr, Lookup lookup) {
    // Fibonacci hashing: registers a block apart spread over the table.
    Entry& e = entries_[(addr * 0x9E3779B9u) >> (32 - std::countr_zero(N))];
    if (!e.valid || e.addr != addr) e = Entry{addr, true, lookup(addr)};
    return e.value;
  }

 private:
  struct Entry {
    uint32_t addr = 0;
    bool valid = false;
    T value{};
  };
  std::array<Entry, N> entries_{};
};

}  // namespace sim
