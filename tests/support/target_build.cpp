/*
 * Looks on disk for the listed products, with list and directory both fixed at compile time.
 */
#include "target_build.h"

#include <sstream>

namespace h7test {

std::filesystem::path target_dir() {
  return H7_TARGET_DIR;
}

// Names are split at whitespace, so none may contain a space; an empty list counts as complete.
std::optional<std::string> target_build_missing() {
  std::istringstream products(H7_TARGET_PRODUCTS);
  for (std::string name; products >> name;) {
    const std::filesystem::path file = target_dir() / name;
    if (!std::filesystem::exists(file)) {
      return file.string() + " is missing: build the target preset first";
    }
  }
  return std::nullopt;
}

}  // namespace h7test
