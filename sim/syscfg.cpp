/*
 * Describes the block as a constant table and hands it to RegisterFile, which supplies the access
 * behaviour. CCVR is the one entry where a write is reported instead of stored.
 */
#include "sim/syscfg.h"

#include <array>

#include "hw/regs.h"

namespace sim {

namespace {

using K = RegisterInfo::Kind;

constexpr std::array<RegisterInfo, 9> kRegisters{{
    {0x04, "PMCR", 0, K::rw},
    {0x08, "EXTICR1", 0, K::rw},
    {0x0C, "EXTICR2", 0, K::rw},
    {0x10, "EXTICR3", 0, K::rw},
    {0x14, "EXTICR4", 0, K::rw},
    {0x20, "CCCSR", 0, K::rw},
    {0x24, "CCVR", 0, K::ro},
    {0x28, "CCCR", 0, K::rw},
    {0x2C, "PWRCR", 0, K::rw},
}};

}  // namespace

std::unique_ptr<Device> make_syscfg(FirmwareErrors& errors) {
  return std::make_unique<RegisterFile>("SYSCFG", SYSCFG_BASE, errors, kRegisters);
}

}  // namespace sim
