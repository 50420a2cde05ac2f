// TIM5, the 32-bit general-purpose timer, as register storage: the counter does not run and no
// event or interrupt is generated.
#pragma once

#include <memory>

#include "sim/register_file.h"

namespace sim {

std::unique_ptr<Device> make_tim5(FirmwareErrors& errors);

}  // namespace sim
