// The extended interrupt and event controller as register storage for lines 0 to 31, the GPIO
// pin-event lines among them: trigger selections, software triggers, the D3 pending controls and
// the CPU's interrupt mask, event mask and pending bits (write 1 to clear). No edge is detected
// and no interrupt line is raised.
#pragma once

#include <memory>

#include "sim/register_file.h"

namespace sim {

std::unique_ptr<Device> make_exti(FirmwareErrors& errors);

}  // namespace sim
