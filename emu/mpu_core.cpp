// The board's MPU: its copy of the chip's MPU registers and what the CPU library's address
// translation asks of the board (mpu_library.cpp).

#include "emu/board_impl.h"

namespace emu {

void Board::Impl::reload_mpu() {
  std::array<Mpu::Region, Mpu::REGIONS> regions{};
  for (unsigned n = 0; n < Mpu::REGIONS; ++n) {
    const auto [rbar, rasr] = chip.mpu_region(n);
    regions[n] = {rbar, rasr};
  }
  mpu.load(chip.peek(MPU_CTRL), regions);
  if (uc != nullptr) forget_mpu_rights(uc);
}

bool Board::Impl::mpu_allows(uint32_t addr, uint32_t bytes, bool write, bool privileged,
                             bool negative_priority) {
  if (!mpu.enabled() || (negative_priority && !mpu.on_at_negative_priority())) return true;
  // Rights change at 32-byte boundaries at the finest: each word is checked.
  const unsigned needed = write ? Mpu::WRITE : Mpu::READ;
  for (uint32_t at = addr; at - addr < bytes; at += 4) {
    if ((mpu.rights(at, privileged).allowed & needed) == 0) return false;
  }
  return true;
}

bool Board::Impl::negative_priority(void* board) {
  Impl& b = *static_cast<Impl*>(board);
  return b.nvic().execution_priority(b.masks()) < 0;
}

void Board::Impl::forget_rights(void* board) {
  forget_mpu_rights(static_cast<Impl*>(board)->uc);
}

}  // namespace emu
