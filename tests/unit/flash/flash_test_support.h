// Shared helpers of the flash tests: calling firmware on a TestBoard and reading the trace.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "hw/regs.h"
#include "sim/chip.h"
#include "test_board.h"

namespace flashtest {

using h7test::ms;
using h7test::sec;
using sim::Access;

// A board with its flash array erased and the bus trace on.
class FlashBoard : public ::testing::Test {
 protected:
  FlashBoard() {
    std::ranges::fill(board.chip.flash(), 0xFF);
    board.chip.set_trace(true);
  }

  // Runs f as firmware and returns its result; the call must return within `limit`.
  template <typename F>
  auto call(F&& f, uint64_t limit = sec(60)) {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
      EXPECT_EQ(board.run(f, board.host.now_ns() + limit), kit::host::Ended::returned);
    } else {
      R result{};
      EXPECT_EQ(board.run([&] { result = f(); }, board.host.now_ns() + limit),
                kit::host::Ended::returned);
      return result;
    }
  }

  // Firmware writes recorded so far, optionally only those to addr.
  std::vector<Access> writes() const {
    std::vector<Access> out;
    for (const auto& a : board.chip.accesses()) {
      if (a.kind == Access::Kind::write) out.push_back(a);
    }
    return out;
  }
  std::vector<uint32_t> values_written_to(uint32_t addr) const {
    std::vector<uint32_t> out;
    for (const auto& a : writes()) {
      if (a.addr == addr) out.push_back(a.value);
    }
    return out;
  }
  // Reads of the flash array recorded so far.
  size_t flash_reads() const {
    return static_cast<size_t>(std::ranges::count_if(board.chip.accesses(), [](const Access& a) {
      return a.kind == Access::Kind::read && a.addr - FLASH_ARRAY_BASE < FLASH_ARRAY_SIZE;
    }));
  }
  // Stores into the flash array, in order.
  std::vector<Access> flash_stores() const {
    std::vector<Access> out;
    for (const auto& a : writes()) {
      if (a.addr - FLASH_ARRAY_BASE < FLASH_ARRAY_SIZE) out.push_back(a);
    }
    return out;
  }

  uint32_t flash_word(uint32_t addr) const {
    uint32_t w;
    std::memcpy(&w, board.chip.flash().data() + (addr - FLASH_ARRAY_BASE), 4);
    return w;
  }
  void set_flash_word(uint32_t addr, uint32_t w) {
    std::memcpy(board.chip.flash().data() + (addr - FLASH_ARRAY_BASE), &w, 4);
  }
  bool both_banks_locked() const {
    return (board.chip.peek(FLASH_CR1) & FLASH_CR_LOCK) != 0 &&
           (board.chip.peek(FLASH_CR2) & FLASH_CR_LOCK) != 0;
  }

  h7test::TestBoard board;
};

}  // namespace flashtest
