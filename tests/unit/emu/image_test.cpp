// The real bootloader image on the emulated board, in fast mode on the virtual clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "common/regs.h"
#include "emu/board.h"

namespace {

using namespace std::chrono_literals;

class RealImage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(H7BOOT_ELF))
        << H7BOOT_ELF << " is missing: build the target preset first";
  }

  emu::Options options() const {
    emu::Options o;
    o.firmware = H7BOOT_ELF;
    return o;
  }
};

TEST_F(RealImage, BootsAndAnswersSync) {
  emu::Board board(options());
  std::vector<uint8_t> got;
  std::vector<std::string> errors;
  board.on_uart7([&](uint64_t, uint8_t b) { got.push_back(b); });
  board.on_event([&](const emu::Event& e) {
    if (std::holds_alternative<emu::ChipError>(e.what) ||
        std::holds_alternative<emu::Fault>(e.what))
      errors.push_back(e.json());
  });
  auto r = board.run_for(50ms);
  ASSERT_EQ(r.stop, emu::Stop::time) << r.message;
  board.uart7_send(std::vector<uint8_t>{0x21, 0x20});
  r = board.run_for(5ms);
  EXPECT_EQ(r.stop, emu::Stop::time) << r.message;
  EXPECT_EQ(got, (std::vector<uint8_t>{0x12, 0x10}));
  EXPECT_TRUE(errors.empty()) << errors.front();
}

}  // namespace
