#include "sim/exti.h"

#include <array>

namespace sim {

namespace {

using K = RegisterInfo::Kind;

constexpr uint32_t EXTI_BASE = 0x58000000;

// Lines 0 to 21 are configurable and reset masked; the direct lines 22 to 31 reset unmasked.
constexpr uint32_t C1IMR1_RESET = 0xFFC00000;

constexpr std::array<RegisterInfo, 9> kRegisters{{
    {0x00, "RTSR1", 0, K::rw},
    {0x04, "FTSR1", 0, K::rw},
    {0x08, "SWIER1", 0, K::rw},
    {0x0C, "D3PMR1", 0, K::rw},
    {0x10, "D3PCR1L", 0, K::rw},
    {0x14, "D3PCR1H", 0, K::rw},
    {0x80, "C1IMR1", C1IMR1_RESET, K::rw},
    {0x84, "C1EMR1", 0, K::rw},
    {0x88, "C1PR1", 0, K::rc_w1},
}};

}  // namespace

std::unique_ptr<Device> make_exti(FirmwareErrors& errors) {
  return std::make_unique<RegisterFile>("EXTI", EXTI_BASE, errors, kRegisters);
}

}  // namespace sim
