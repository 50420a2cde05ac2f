// The limits the STM32H743 puts on its clock tree: each running PLL's reference against its
// PLLxRGE range and the chip's 1 to 16 MHz, its VCO against the PLLxVCOSEL range, its outputs, and
// the CPU, AXI/AHB and APB clocks against their maximum at the voltage scale in force.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// What the limits are checked on, as RCC's registers and oscillators give it.
struct ClockTree {
  struct Pll {
    uint64_t ref_hz;                 // the reference after DIVM (refx_ck)
    uint32_t range;                  // PLLxRGE
    bool medium_vco;                 // PLLxVCOSEL
    uint64_t vco_hz;                 // refx_ck x (DIVN + 1 + FRACN / 2^13)
    std::array<uint64_t, 3> out_hz;  // P, Q, R; 0 for an output disabled
    bool operator==(const Pll&) const = default;
  };
  // A PLL that is on with its reference there; nullopt otherwise.
  std::array<std::optional<Pll>, 3> plls;
  uint64_t cpu_hz = 0;               // sys_ck / D1CPRE
  uint64_t hclk_hz = 0;              // the AXI and AHB clock
  std::array<uint64_t, 4> apb_hz{};  // APB1 to APB4
  bool operator==(const ClockTree&) const = default;
};

// Every limit `tree` breaks at voltage scale `scale` (1 to 3), one message each.
std::vector<std::string> clock_limit_faults(const ClockTree& tree, unsigned scale);

}  // namespace sim
