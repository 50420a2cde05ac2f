// A chip on its own with its peripherals that act in time, driven register by register as
// firmware would; time moves only through at() and wait(). The clock plan runs from time 0:
// UART kernel clock 100 MHz, TIM5 clock 200 MHz.
#pragma once

#include <cstdint>

#include "../sim/chip_fixture.h"
#include "../sim/clock_plan.h"

namespace timedtest {

class TimedTest : public simtest::ChipFixture {
 protected:
  TimedTest() { simtest::run_clock_plan(chip); }

  void enable_clock(uint32_t apb1l_bit) {
    chip.write32(RCC_C1_APB1LENR, chip.read32(RCC_C1_APB1LENR) | apb1l_bit);
  }
};

}  // namespace timedtest
