// Helpers of the start-up tests: application images in flash and views of the bus trace.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bootloader/board_info.h"
#include "hw/regs.h"
#include "kit/host/bus.h"
#include "sim/chip.h"

namespace boottest {

using sim::Access;

// The first eight words of an application image.
using Vectors = std::array<uint32_t, 8>;

constexpr uint32_t GOOD_SP = 0x20020000;
constexpr uint32_t GOOD_RESET = APP_BASE + 0x201;
constexpr Vectors good_vectors = {GOOD_SP, GOOD_RESET, APP_BASE + 0x301, APP_BASE + 0x301, 0, 0,
                                  0,       0};

inline void write_vectors(sim::Chip& chip, const Vectors& v) {
  std::memcpy(chip.flash().data() + (APP_BASE - FLASH_ARRAY_BASE), v.data(), sizeof(v));
}

// The board as the bring-up leaves it for main: backup-domain writes allowed.
inline void as_after_bringup(sim::Chip& chip) {
  chip.poke(PWR_CR1, chip.peek(PWR_CR1) | PWR_CR1_DBP);
}

inline bool is_core(const Access& a, kit::host::CoreOp op) {
  return a.kind == Access::Kind::core && a.addr == static_cast<uint32_t>(op);
}

// Index of the first access matching pred at or after from; accesses.size() when none.
template <typename Pred>
size_t find_from(const std::vector<Access>& trace, size_t from, Pred pred) {
  auto it = std::find_if(trace.begin() + static_cast<std::ptrdiff_t>(std::min(from, trace.size())),
                         trace.end(), pred);
  return static_cast<size_t>(it - trace.begin());
}

// An access of a flash read run (common/flash.h): FAULTMASK around each load, SCB_CCR.BFHFNMIGN
// set for the run, the barriers around it and the look at both banks' DBECCERR after it. A run
// that met no broken word leaves all as it found them once SCB_CCR is back to its value before.
inline bool in_read_run(const Access& a) {
  return is_core(a, kit::host::CoreOp::set_faultmask) || a.kind == Access::Kind::dsb ||
         a.kind == Access::Kind::isb || a.addr == SCB_CCR ||
         (a.kind == Access::Kind::read && (a.addr == FLASH_SR1 || a.addr == FLASH_SR2));
}

inline auto write_to(uint32_t addr) {
  return [addr](const Access& a) { return a.kind == Access::Kind::write && a.addr == addr; };
}

}  // namespace boottest
