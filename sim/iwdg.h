// Independent watchdog 1 as register storage: the key register does not start, refresh or
// unlock anything and the watchdog never resets the chip.
#pragma once

#include <memory>

#include "sim/register_file.h"

namespace sim {

std::unique_ptr<Device> make_iwdg1(FirmwareErrors& errors);

}  // namespace sim
