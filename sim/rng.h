// The random-number generator as register storage: no number is generated (DR reads 0 and
// SR.DRDY stays clear).
#pragma once

#include <memory>

#include "sim/register_file.h"

namespace sim {

std::unique_ptr<Device> make_rng(FirmwareErrors& errors);

}  // namespace sim
