// The ELF header checks the firmware loaders share: an image for the Cortex-M7 is a 32-bit
// little-endian ARM executable whose program headers are Elf32_Phdr entries.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace util {

// Why `file` (starting with the ELF magic) is not such an executable, as a phrase ("built for
// x86-64, not ARM"); empty when its header is one.
std::string arm_executable_problem(std::span<const uint8_t> file);

}  // namespace util
