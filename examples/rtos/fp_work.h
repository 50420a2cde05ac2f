// The sums of fp_sums.h, run on the FPU with the lanes and addends pinned to its registers.
#pragma once

#include "fp_sums.h"

namespace rtos {

// Rounding to nearest.
void fp_sums_single(float (&lanes)[SINGLE_LANES]);
// Rounding towards zero; FPSCR is left so.
void fp_sums_double(double (&lanes)[DOUBLE_LANES]);

}  // namespace rtos
