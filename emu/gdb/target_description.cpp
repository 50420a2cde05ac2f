// The target description and memory map GDB reads through qXfer.

#include "emu/gdb/target_description.h"

#include <cstdio>

#include "emu/ram_map.h"
#include "hw/regs.h"

namespace emu::gdb {

namespace {

struct Window {
  uint32_t base, size;
};
// Peripherals (APB/AHB, 0x40000000 to 0x5FFFFFFF) and the Cortex-M7's private peripheral bus.
constexpr Window WINDOWS[] = {{0x40000000, 0x20000000}, {0xE0000000, 0x00100000}};

std::string hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

std::string reg(unsigned n, const char* group = nullptr) {
  const Register& r = REGISTERS[n];
  std::string s = std::string("<reg name=\"") + r.name + "\" bitsize=\"" + std::to_string(r.bits) +
                  "\" regnum=\"" + std::to_string(n) + "\" type=\"" + r.type + "\"";
  if (group != nullptr) s += std::string(" group=\"") + group + "\"";
  return s + "/>\n";
}

}  // namespace

std::string target_xml() {
  std::string x =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n<target>\n"
      "<architecture>arm</architecture>\n<feature name=\"org.gnu.gdb.arm.m-profile\">\n";
  for (unsigned n = 0; n <= REG_XPSR; ++n) x += reg(n);
  x += "</feature>\n<feature name=\"org.gnu.gdb.arm.vfp\">\n";
  for (unsigned n = REG_D0; n <= REG_FPSCR; ++n) x += reg(n, n == REG_FPSCR ? "float" : nullptr);
  x += "</feature>\n<feature name=\"org.gnu.gdb.arm.m-system\">\n";
  for (unsigned n = REG_FPSCR + 1; n < REGISTERS.size(); ++n) x += reg(n, "system");
  return x + "</feature>\n</target>\n";
}

std::string memory_map_xml() {
  std::string x =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map "
      "V1.0//EN\" \"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n<memory-map>\n";
  x += "<memory type=\"flash\" start=\"" + hex32(FLASH_ARRAY_BASE) + "\" length=\"" +
       hex32(FLASH_ARRAY_SIZE) + "\"><property name=\"blocksize\">" + hex32(FLASH_SECTOR_SIZE) +
       "</property></memory>\n";
  for (const RamSpec& r : RAMS) {
    x +=
        "<memory type=\"ram\" start=\"" + hex32(r.base) + "\" length=\"" + hex32(r.size) + "\"/>\n";
  }
  for (const Window& w : WINDOWS) {
    x +=
        "<memory type=\"ram\" start=\"" + hex32(w.base) + "\" length=\"" + hex32(w.size) + "\"/>\n";
  }
  return x + "</memory-map>\n";
}

std::string xfer_part(const std::string& object, uint64_t offset, uint64_t length) {
  if (offset >= object.size()) return "l";
  const std::string part = object.substr(offset, length);
  return (offset + part.size() < object.size() ? "m" : "l") + part;
}

}  // namespace emu::gdb
