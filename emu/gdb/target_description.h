// What GDB is told about the target: its registers (the target description) and its memory
// (the memory map), as served through qXfer.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace emu::gdb {

// The registers in GDB's numbering for this target, which is also the order of the 'g' packet.
struct Register {
  const char* name;
  unsigned bits;
  const char* type;
};
enum : unsigned { REG_SP = 13, REG_PC = 15, REG_XPSR = 16, REG_D0 = 17, REG_FPSCR = 33 };
inline constexpr std::array<Register, 40> REGISTERS = {{
    {"r0", 32, "uint32"},       {"r1", 32, "uint32"},       {"r2", 32, "uint32"},
    {"r3", 32, "uint32"},       {"r4", 32, "uint32"},       {"r5", 32, "uint32"},
    {"r6", 32, "uint32"},       {"r7", 32, "uint32"},       {"r8", 32, "uint32"},
    {"r9", 32, "uint32"},       {"r10", 32, "uint32"},      {"r11", 32, "uint32"},
    {"r12", 32, "uint32"},      {"sp", 32, "data_ptr"},     {"lr", 32, "uint32"},
    {"pc", 32, "code_ptr"},     {"xpsr", 32, "uint32"},     {"d0", 64, "ieee_double"},
    {"d1", 64, "ieee_double"},  {"d2", 64, "ieee_double"},  {"d3", 64, "ieee_double"},
    {"d4", 64, "ieee_double"},  {"d5", 64, "ieee_double"},  {"d6", 64, "ieee_double"},
    {"d7", 64, "ieee_double"},  {"d8", 64, "ieee_double"},  {"d9", 64, "ieee_double"},
    {"d10", 64, "ieee_double"}, {"d11", 64, "ieee_double"}, {"d12", 64, "ieee_double"},
    {"d13", 64, "ieee_double"}, {"d14", 64, "ieee_double"}, {"d15", 64, "ieee_double"},
    {"fpscr", 32, "int"},       {"msp", 32, "data_ptr"},    {"psp", 32, "data_ptr"},
    {"primask", 32, "uint32"},  {"basepri", 32, "uint32"},  {"faultmask", 32, "uint32"},
    {"control", 32, "uint32"},
}};

// The target description: the M-profile core registers, the double-precision FP unit (GDB
// shows s0 to s31 as the halves of d0 to d15) and the system registers.
std::string target_xml();

// The memory map: flash with its 128 KiB sectors, the RAMs, and the peripheral and system
// control space windows (accessible to GDB; holes in them answer errors).
std::string memory_map_xml();

// The part of a qXfer object from offset, at most length bytes: 'm' and the part when more
// follows, 'l' and the part at the end.
std::string xfer_part(const std::string& object, uint64_t offset, uint64_t length);

}  // namespace emu::gdb
