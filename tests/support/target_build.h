// The target build's images, which the tests that run the real firmware need. Without them such
// tests are skipped with the reason, so a host build alone lists and runs everything else.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace h7test {

// The directory of the target build the host tests run (the H7_TARGET_DIR cache variable).
std::filesystem::path target_dir();

// Why the target build's images cannot be used (the first missing one); nothing when all are
// there.
std::optional<std::string> target_build_missing();

}  // namespace h7test

// Ends the test as skipped, with the reason, while the target build's images are missing.
#define H7_SKIP_WITHOUT_TARGET_BUILD() \
  if (const auto h7_missing = h7test::target_build_missing()) GTEST_SKIP() << *h7_missing
