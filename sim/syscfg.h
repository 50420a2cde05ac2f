// The system configuration controller as register storage: the EXTI line selections, the
// peripheral mode and power-control registers and the compensation cell.
#pragma once

#include <memory>

#include "sim/register_file.h"

namespace sim {

std::unique_ptr<Device> make_syscfg(FirmwareErrors& errors);

}  // namespace sim
