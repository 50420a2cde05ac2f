/*
 * Builds a RegisterFile from a constant table, whose static lifetime covers the span of it that
 * the device keeps.
 */
#include "sim/rng.h"

#include <array>

#include "hw/regs.h"

namespace sim {

namespace {

using K = RegisterInfo::Kind;

constexpr std::array<RegisterInfo, 3> kRegisters{{
    {0x00, "CR", 0, K::rw},
    {0x04, "SR", 0, K::rc_w0},
    {0x08, "DR", 0, K::ro},
}};

}  // namespace

std::unique_ptr<Device> make_rng(FirmwareErrors& errors) {
  return std::make_unique<RegisterFile>("RNG", RNG_BASE, errors, kRegisters);
}

}  // namespace sim
