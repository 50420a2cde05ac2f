// A chip on its own with its peripherals that act in time, driven register by register as
// firmware would; time moves only through at() and wait().
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/regs.h"
#include "sim/chip.h"

namespace timedtest {

class TimedTest : public ::testing::Test {
 protected:
  // Fails the test on firmware errors it did not expect; take expected ones with take_errors().
  void TearDown() override {
    for (const auto& e : chip.firmware_errors()) ADD_FAILURE() << "firmware error: " << e;
  }

  std::vector<std::string> take_errors() {
    auto errors = chip.firmware_errors();
    chip.clear_firmware_errors();
    return errors;
  }

  void at(uint64_t t) {
    now = t;
    chip.set_time(t);
  }
  void wait(uint64_t ns) { at(now + ns); }

  void enable_clock(uint32_t apb1l_bit) {
    chip.write32(RCC_C1_APB1LENR, chip.read32(RCC_C1_APB1LENR) | apb1l_bit);
  }

  sim::Chip chip;
  uint64_t now = 0;
};

}  // namespace timedtest
