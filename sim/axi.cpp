#include "sim/axi.h"

#include <array>

#include "hw/regs.h"

namespace sim {

namespace {

using K = RegisterInfo::Kind;

constexpr uint32_t AXI_BASE = 0x51000000;

// Offsets from AXI_BASE. TARG7_FN_MOD: READ_ISS_OVERRIDE bit 0, WRITE_ISS_OVERRIDE bit 1.
constexpr std::array<RegisterInfo, 1> kRegisters{{
    {AXI_TARG7_FN_MOD - AXI_BASE, "TARG7_FN_MOD", 0, K::rw},
}};

}  // namespace

std::unique_ptr<Device> make_axi(FirmwareErrors& errors) {
  return std::make_unique<RegisterFile>("AXI", AXI_BASE, errors, kRegisters);
}

}  // namespace sim
