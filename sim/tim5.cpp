#include "sim/tim5.h"

#include <array>

#include "common/regs.h"

namespace sim {

namespace {

using K = RegisterInfo::Kind;

constexpr std::array<RegisterInfo, 16> kRegisters{{
    {0x00, "CR1", 0, K::rw},
    {0x04, "CR2", 0, K::rw},
    {0x08, "SMCR", 0, K::rw},
    {0x0C, "DIER", 0, K::rw},
    {0x10, "SR", 0, K::rc_w0},
    {0x14, "EGR", 0, K::wo},
    {0x18, "CCMR1", 0, K::rw},
    {0x1C, "CCMR2", 0, K::rw},
    {0x20, "CCER", 0, K::rw},
    {0x24, "CNT", 0, K::rw},
    {0x28, "PSC", 0, K::rw},
    {0x2C, "ARR", 0xFFFFFFFF, K::rw},
    {0x34, "CCR1", 0, K::rw},
    {0x38, "CCR2", 0, K::rw},
    {0x3C, "CCR3", 0, K::rw},
    {0x40, "CCR4", 0, K::rw},
}};

}  // namespace

std::unique_ptr<Device> make_tim5(FirmwareErrors& errors) {
  return std::make_unique<RegisterFile>("TIM5", TIM5_BASE, errors, kRegisters);
}

}  // namespace sim
