// Numbers in hexadecimal as every message and JSON field of the system writes them.
#pragma once

#include <cstdint>
#include <string>

namespace util {

// "0x" and the value in upper-case digits, zero-padded to at least `digits`: by default the
// eight of a 32-bit word (an address, a register, a CRC); 0 for the shortest form (a size).
std::string hex(uint64_t value, int digits = 8);

}  // namespace util
