#include "util/hex.h"

#include "util/format.h"

namespace util {

std::string hex(uint64_t value, int digits) {
  return format("0x%0*llX", digits, static_cast<unsigned long long>(value));
}

}  // namespace util
