// A minimal chip behind the host kit: plain registers, one status register that reads busy until
// a set time, a register whose write starts such a busy time, a register whose write cuts the
// power, and a small memory for views.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "kit/host/bus.h"

namespace kittest {

constexpr uint32_t STATUS_REG = 0x40001000;     // bit 0 set until busy_until_ns
constexpr uint32_t POWER_CUT_REG = 0x40001004;  // any write kills the chip
constexpr uint32_t START_REG = 0x40001008;      // busy for the value written, in ns, from now
constexpr uint32_t MEMORY_BASE = 0x08000000;

class FakeBus final : public kit::host::Bus {
 public:
  struct Write {
    uint64_t at_ns;
    uint32_t addr;
    uint32_t value;
  };

  uint64_t busy_until_ns = 0;
  uint64_t reads = 0;
  uint64_t accesses_while_dead = 0;
  std::vector<Write> writes;
  std::array<uint8_t, 64> memory{};

  void set_time(uint64_t now_ns) override {
    if (now_ns < now_) time_went_back = true;
    now_ = now_ns;
  }
  std::optional<uint64_t> next_change_ns() const override {
    if (busy_until_ns > now_) return busy_until_ns;
    return std::nullopt;
  }
  bool powered() const override { return powered_; }

  uint32_t read32(uint32_t addr) override {
    touch();
    ++reads;
    if (addr == STATUS_REG) return now_ < busy_until_ns ? 1 : 0;
    return regs_[addr];
  }
  void write32(uint32_t addr, uint32_t value) override {
    touch();
    writes.push_back({now_, addr, value});
    if (addr == POWER_CUT_REG) powered_ = false;
    if (addr == START_REG) busy_until_ns = now_ + value;
    regs_[addr] = value;
  }
  const uint8_t* view(uint32_t addr, uint32_t) override {
    touch();
    return memory.data() + (addr - MEMORY_BASE);
  }
  void barrier(kit::host::Barrier) override { touch(); }
  bool read_faults(uint32_t, uint32_t) const override { return false; }
  uint32_t peek(uint32_t addr) const override { return reg(addr); }

  uint32_t reg(uint32_t addr) const {
    auto it = regs_.find(addr);
    return it == regs_.end() ? 0 : it->second;
  }
  uint64_t now() const { return now_; }
  bool time_went_back = false;

 private:
  void touch() {
    if (!powered_) ++accesses_while_dead;
  }
  uint64_t now_ = 0;
  bool powered_ = true;
  std::map<uint32_t, uint32_t> regs_;
};

}  // namespace kittest
