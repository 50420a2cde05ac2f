// One fuzz input run on a fresh board: the firmware's statics put back, a new chip model with
// the scenario's flash, boot flag, reset cause and fault, the firmware's main on the host kit,
// the host model on UART7. Afterwards the board is judged against the host's record.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "host_model.h"
#include "kit/host/host.h"

namespace h7fuzz {

struct Outcome {
  kit::host::Ended ended = kit::host::Ended::returned;
  uint64_t end_ns = 0;                // virtual time of the last start when the run ended
  std::vector<HostModel::Sent> sent;  // everything the board sent
  std::vector<std::string> findings;  // broken invariants; empty for a sound board
  std::vector<uint8_t> flash;         // the flash array at the end, when asked for
};

Outcome run_input(std::span<const uint8_t> input, bool keep_flash = false);

}  // namespace h7fuzz
