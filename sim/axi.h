// The AXI interconnect's configuration space as register storage: the issuing-functionality
// register of target 7 (the AXI SRAM), whose override bits the clock plan sets. The issuing
// limits themselves are not modelled.
#pragma once

#include <memory>

#include "sim/register_file.h"

namespace sim {

std::unique_ptr<Device> make_axi(FirmwareErrors& errors);

}  // namespace sim
