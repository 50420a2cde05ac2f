#include "sim/device.h"

namespace sim {

uint32_t Device::read(uint32_t offset) {
  const auto v = value(offset);
  if (!v) unknown_offset(false, offset);
  return v.value_or(0);
}

bool Device::write_narrow(uint32_t, unsigned, uint32_t) {
  return false;
}

void Device::unknown_offset(bool write, uint32_t offset) {
  error(format("%s of unknown offset 0x%03X in %s at 0x%08X", write ? "write" : "read", offset,
               name_.c_str(), base_ + offset));
}

void Device::read_only(const char* reg, uint32_t offset) {
  error(format("write to read-only register %s_%s at 0x%08X", name_.c_str(), reg, base_ + offset));
}

void Device::unimplemented(const std::string& what) {
  error(name_ + ": unimplemented: " + what);
}

}  // namespace sim
