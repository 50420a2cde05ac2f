// A board for firmware tests: the chip model, UART7 on a scripted link and the host kit on a
// virtual clock. Build one per test (per process: firmware statics start afresh only there).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "chip_bus/chip_bus.h"
#include "kit/host/host.h"
#include "kit/host/link.h"
#include "sim/chip.h"

namespace h7test {

using kit::host::ms;
using kit::host::sec;
using kit::host::us;

class TestBoard {
 public:
  explicit TestBoard(sim::FlashTimings timings = {});
  ~TestBoard();  // fails the test on any firmware error the chip recorded

  sim::Chip chip;
  chip_bus::ChipBus bus{chip};
  kit::host::ScriptedLink link;
  kit::host::Host host;

  // Host bytes arriving from at_ns on, one every gap_ns (default: back to back at 2 Mbaud).
  void send(uint64_t at_ns, std::vector<uint8_t> bytes, uint64_t gap_ns = 5000);
  // Runs fn until it returns or until virtual time until_ns.
  kit::host::Ended run(const std::function<void()>& fn, uint64_t until_ns);
  // The firmware's start of the resident loop: serial port and flash geometry, then one call.
  kit::host::Ended run_bootloader(uint32_t timeout_ms, uint64_t until_ns);
};

}  // namespace h7test
