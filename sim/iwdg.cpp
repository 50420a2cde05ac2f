#include "sim/iwdg.h"

#include <array>

#include "common/regs.h"

namespace sim {

namespace {

using K = RegisterInfo::Kind;

constexpr std::array<RegisterInfo, 5> kRegisters{{
    {0x00, "KR", 0, K::wo},
    {0x04, "PR", 0, K::rw},
    {0x08, "RLR", 0x00000FFF, K::rw},
    {0x0C, "SR", 0, K::ro},
    {0x10, "WINR", 0x00000FFF, K::rw},
}};

}  // namespace

std::unique_ptr<Device> make_iwdg1(FirmwareErrors& errors) {
  return std::make_unique<RegisterFile>("IWDG1", IWDG1_BASE, errors, kRegisters);
}

}  // namespace sim
