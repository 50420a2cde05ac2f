// The board's path from reset to main on the chip model, and matchers over its bus trace.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "hw/regs.h"
#include "kit/cortexm7/startup.h"
#include "kit/cpu.h"
#include "kit/hal.h"
#include "sim/chip.h"
#include "test_board.h"

namespace bringup {

using sim::Access;
using Match = std::function<bool(const Access&)>;

class BringUp : public testing::Test {
 protected:
  // What the start-up code does between reset and main, less the stack and RAM set-up the host
  // has no part in: interrupts masked, core and caches, the early hook, the late hook.
  void start_up() {
    board.chip.set_trace(true);
    const auto ended = board.run(
        [] {
          cpu_disable_irq();
          startup_core_init(FLASH_ARRAY_BASE);
          __cpu_init();
          __early_init();
          __init_ram_areas();
          __late_init();
        },
        h7test::sec(1));
    board.chip.set_trace(false);
    ASSERT_EQ(ended, kit::host::Ended::returned);
  }

  uint32_t reg(uint32_t addr) const { return board.chip.peek(addr); }
  const std::vector<Access>& trace() const { return board.chip.accesses(); }

  // Index of the first or the last access that matches; nullopt when none does.
  std::optional<size_t> first(const Match& m) const {
    const auto it = std::find_if(trace().begin(), trace().end(), m);
    if (it == trace().end()) return std::nullopt;
    return static_cast<size_t>(it - trace().begin());
  }
  std::optional<size_t> last(const Match& m) const {
    const auto it = std::find_if(trace().rbegin(), trace().rend(), m);
    if (it == trace().rend()) return std::nullopt;
    return static_cast<size_t>(trace().rend() - it - 1);
  }

  h7test::TestBoard board;
};

// A write to addr whose value has (value & mask) == bits.
inline Match write(uint32_t addr, uint32_t mask = 0, uint32_t bits = 0) {
  return [=](const Access& a) {
    return a.kind == Access::Kind::write && a.addr == addr && (a.value & mask) == bits;
  };
}
// A write carrying all of bits.
inline Match write_set(uint32_t addr, uint32_t bits) {
  return write(addr, bits, bits);
}
// A read of addr that returned all of bits (a wait that saw its flag).
inline Match read_set(uint32_t addr, uint32_t bits) {
  return [=](const Access& a) {
    return a.kind == Access::Kind::read && a.addr == addr && (a.value & bits) == bits;
  };
}
inline Match read_field(uint32_t addr, uint32_t mask, uint32_t value) {
  return [=](const Access& a) {
    return a.kind == Access::Kind::read && a.addr == addr && (a.value & mask) == value;
  };
}
inline Match write_in(uint32_t base, uint32_t size) {
  return [=](const Access& a) {
    return a.kind == Access::Kind::write && a.addr >= base && a.addr - base < size;
  };
}
inline Match core(kit::host::CoreOp op) {
  return [=](const Access& a) {
    return a.kind == Access::Kind::core && a.addr == static_cast<uint32_t>(op);
  };
}
inline Match core(kit::host::CoreOp op, uint32_t value) {
  return [=](const Access& a) {
    return a.kind == Access::Kind::core && a.addr == static_cast<uint32_t>(op) && a.value == value;
  };
}

}  // namespace bringup
