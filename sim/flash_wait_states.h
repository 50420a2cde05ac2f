// The flash read latency and programming delay an AXI clock needs at a voltage scale (RM0433,
// embedded flash, table "FLASH recommended number of wait states and programming delay"), and
// the check of FLASH_ACR against it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sim {

struct FlashWaitStates {
  uint32_t latency;     // FLASH_ACR.LATENCY
  uint32_t wrhighfreq;  // FLASH_ACR.WRHIGHFREQ
};

// What the table gives for axi_hz at voltage scale `scale` (1 to 3, VOSx of PWR_D3CR); nullopt
// above the table's last row for that scale.
std::optional<FlashWaitStates> flash_wait_states_for(uint64_t axi_hz, unsigned scale);

// Why FLASH_ACR value `acr` does not serve axi_hz at `scale`: fewer wait states or a shorter
// programming delay than the table's, a WRHIGHFREQ the table does not give (0b11, the reset
// value), or a clock above the table; nullopt when it serves.
std::optional<std::string> flash_wait_state_fault(uint32_t acr, uint64_t axi_hz, unsigned scale);

}  // namespace sim
