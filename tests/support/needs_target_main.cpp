// The main of a test executable whose every case runs the target build's images. While they are
// missing no case runs: the run is skipped with the reason and exits with ctest's skip code, so
// the cases are still listed and show as skipped, not passed.
#include <gtest/gtest.h>

#include "target_build.h"

namespace {

class TargetBuild : public testing::Environment {
 public:
  void SetUp() override { H7_SKIP_WITHOUT_TARGET_BUILD(); }
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new TargetBuild);
  const int result = RUN_ALL_TESTS();
  const bool listing = GTEST_FLAG_GET(list_tests);
  if (result == 0 && !listing && h7test::target_build_missing()) return H7_SKIP_CODE;
  return result;
}
