// The board's identity, fixed at build time.
#pragma once

#include <cstdint>

struct board_info_t {
  uint32_t board_type;
  uint32_t board_rev;
  uint32_t fw_size;
  uint32_t extf_size;
};

constexpr board_info_t board_info = {1070, 0, 0x1A0000, 0};

// The application's vector table; every protocol offset counts from here.
constexpr uint32_t APP_BASE = 0x08020000;
