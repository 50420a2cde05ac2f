#include "sim/device.h"

#include <cstdarg>
#include <cstdio>

namespace sim {

std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, args);
  va_end(args);
  return out;
}

uint32_t Device::read(uint32_t offset) {
  const auto v = value(offset);
  if (!v) unknown_offset(false, offset);
  return v.value_or(0);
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
