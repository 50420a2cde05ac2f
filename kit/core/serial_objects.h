// The serial driver objects as the core creates them: the port supplies their channel methods
// and starts them.
#pragma once

#include "kit/serial.h"

// The port's channel method table, which sdInit gives SD7 and SD8.
extern const SerialChannelVMT sd_port_vmt;

// The record a start without one applies.
extern const SerialConfig sd_default_config;
