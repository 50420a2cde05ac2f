// h7load --enter: the example application on the emulated board restarts into the bootloader
// on 'b', so h7load reaches the bootloader without a reset of the board.
#include <gtest/gtest.h>

#include <string>

#include "support.h"
#include "target_build.h"

namespace {

using h7test::Result;
using h7test::SimBoard;
using h7test::TempDir;

std::string all(const Result& r) {
  return "exit " + std::to_string(r.exit) + "\nout:\n" + r.out + "\nerr:\n" + r.err;
}

TEST(Enter, ReachesTheBootloaderThroughTheRunningApplication) {
  H7_SKIP_WITHOUT_TARGET_BUILD();
  TempDir dir;
  SimBoard board(dir / "flash.bin", h7test::BoardKind::h7emu);
  const std::string app = (h7test::target_dir() / "example-app.bin").string();
  Result flashed = h7test::h7load({"-p", board.port(), "flash", app}, dir);
  ASSERT_EQ(flashed.exit, 0) << all(flashed);

  // The application answers, not the bootloader.
  Result plain = h7test::h7load({"-p", board.port(), "info"}, dir);
  EXPECT_EQ(plain.exit, 3) << all(plain);

  Result entered = h7test::h7load({"-p", board.port(), "--enter", "b", "info"}, dir);
  EXPECT_EQ(entered.exit, 0) << all(entered);
  EXPECT_NE(entered.out.find("sent 1 byte to the application to ask for the bootloader"),
            std::string::npos)
      << all(entered);
  EXPECT_NE(entered.out.find("board type         1070"), std::string::npos) << all(entered);
}

TEST(Enter, RefusesAnEscapeItDoesNotKnow) {
  TempDir dir;
  Result r = h7test::h7load({"-p", "/dev/null", "--enter", "b\\q", "info"}, dir);
  EXPECT_EQ(r.exit, 2) << all(r);
  EXPECT_NE(r.err.find("holds an escape other than"), std::string::npos) << all(r);
}

}  // namespace
