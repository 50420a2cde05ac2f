// The chip model as the bus the host kit runs the firmware against. Every access, barrier and
// core operation reaches the chip as it is; a derived bus may watch or add to what passes.
#pragma once

#include <cstdint>
#include <optional>

#include "kit/host/bus.h"
#include "sim/chip.h"

namespace chip_bus {

class ChipBus : public kit::host::Bus {
 public:
  explicit ChipBus(sim::Chip& chip) : chip_(chip) {}

  void set_time(uint64_t now_ns) override { chip_.set_time(now_ns); }
  std::optional<uint64_t> next_change_ns() const override { return chip_.next_change_ns(); }
  bool powered() const override { return chip_.powered(); }
  uint32_t read32(uint32_t addr) override { return chip_.read32(addr); }
  void write32(uint32_t addr, uint32_t value) override { chip_.write32(addr, value); }
  const uint8_t* view(uint32_t addr, uint32_t len) override { return chip_.view(addr, len); }
  bool read_faults(uint32_t addr, uint32_t len) const override {
    return chip_.read_faults(addr, len);
  }
  uint32_t peek(uint32_t addr) const override { return chip_.peek(addr); }
  void barrier(kit::host::Barrier kind) override {
    chip_.barrier(kind == kit::host::Barrier::dsb ? sim::Access::Kind::dsb
                                                  : sim::Access::Kind::isb);
  }
  void core_op(kit::host::CoreOp op, uint32_t value) override {
    chip_.core_op(static_cast<uint32_t>(op), value);
  }

 protected:
  sim::Chip& chip() const { return chip_; }

 private:
  sim::Chip& chip_;
};

}  // namespace chip_bus
