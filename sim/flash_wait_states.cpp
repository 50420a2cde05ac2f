#include "sim/flash_wait_states.h"

#include <array>

#include "hw/regs.h"
#include "util/format.h"

namespace sim {

namespace {

constexpr uint64_t MHZ = 1'000'000;

// One row of the table: the wait states and programming delay, and for VOS1, VOS2 and VOS3 the
// highest AXI clock the row serves (a row a scale does not use repeats the row above).
struct Row {
  FlashWaitStates states;
  std::array<uint64_t, 3> max_hz;  // VOS1, VOS2, VOS3
};

constexpr std::array<Row, 6> TABLE{{
    {{0, 0b00}, {70 * MHZ, 55 * MHZ, 45 * MHZ}},
    {{1, 0b01}, {140 * MHZ, 110 * MHZ, 90 * MHZ}},
    {{2, 0b01}, {185 * MHZ, 165 * MHZ, 135 * MHZ}},
    {{2, 0b10}, {210 * MHZ, 165 * MHZ, 135 * MHZ}},
    {{3, 0b10}, {225 * MHZ, 225 * MHZ, 180 * MHZ}},
    {{4, 0b10}, {225 * MHZ, 225 * MHZ, 225 * MHZ}},
}};

// The largest programming delay the table gives.
constexpr uint32_t WRHIGHFREQ_MAX = 0b10;

}  // namespace

std::optional<FlashWaitStates> flash_wait_states_for(uint64_t axi_hz, unsigned scale) {
  if (scale < 1 || scale > 3) return std::nullopt;
  for (const Row& row : TABLE) {
    if (axi_hz <= row.max_hz[scale - 1]) return row.states;
  }
  return std::nullopt;
}

std::optional<std::string> flash_wait_state_fault(uint32_t acr, uint64_t axi_hz, unsigned scale) {
  const uint32_t latency = acr & FLASH_ACR_LATENCY_Msk;
  const uint32_t wrhighfreq = (acr & FLASH_ACR_WRHIGHFREQ_Msk) >> FLASH_ACR_WRHIGHFREQ_Pos;
  const auto need = flash_wait_states_for(axi_hz, scale);
  const auto where = util::format("an AXI clock of %llu Hz at VOS%u",
                                  static_cast<unsigned long long>(axi_hz), scale);
  if (!need) return "flash: " + where + " is above RM0433's table of wait states";
  if (latency < need->latency || wrhighfreq > WRHIGHFREQ_MAX || wrhighfreq < need->wrhighfreq) {
    return util::format("flash: FLASH_ACR LATENCY %u, WRHIGHFREQ 0b%u%u for ", latency,
                        wrhighfreq >> 1, wrhighfreq & 1) +
           where +
           util::format(" (RM0433's table: at least LATENCY %u, WRHIGHFREQ 0b%u%u)", need->latency,
                        need->wrhighfreq >> 1, need->wrhighfreq & 1);
  }
  return std::nullopt;
}

}  // namespace sim
