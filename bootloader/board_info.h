// The board's identity, fixed at build time.
#pragma once

#include <cstdint>

struct board_info_t {
  uint32_t board_type;
  uint32_t board_rev;
  uint32_t fw_size;
  uint32_t extf_size;
};

// The firmware area spans the flash between the bootloader's sector and the reserved last
// 256 KiB. A build that walks the area far more often than a board does (the fuzz target) may
// set H7_FW_SIZE to fewer whole sectors: the same code then keeps the rest of the flash reserved.
#ifndef H7_FW_SIZE
#define H7_FW_SIZE 0x1A0000
#endif
constexpr board_info_t board_info = {1070, 0, H7_FW_SIZE, 0};

// The application's vector table; every protocol offset counts from here.
constexpr uint32_t APP_BASE = 0x08020000;
