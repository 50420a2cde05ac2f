// The chip model as the fuzzed firmware's bus, watched for a write of the area's first word.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "chip_bus/chip_bus.h"
#include "host_model.h"
#include "sim/chip.h"

namespace h7fuzz {

// The chip behind the firmware, watched: the first flash word of the area is written only by the
// reboot command, so the last bytes the firmware has taken from its port are 30 20.
//
// The chip's clock is brought up to date before every access that can see it. Reads of the
// flash array, cache maintenance, core operations and barriers cannot before the chip's next
// change (nothing completes, no timed register is touched), so inside that time they leave it
// behind: the walks over the area cost no timed-peripheral upkeep per word. The access trace is
// off here, so no recorded time is stale.
class WatchedChip final : public chip_bus::ChipBus {
 public:
  WatchedChip(sim::Chip& chip, const HostModel& host, std::vector<std::string>& findings)
      : ChipBus(chip), host_(host), findings_(findings) {}

  void set_time(uint64_t now_ns) override;
  std::optional<uint64_t> next_change_ns() const override;
  uint32_t read32(uint32_t addr) override;
  void write32(uint32_t addr, uint32_t value) override;
  const uint8_t* view(uint32_t addr, uint32_t len) override;
  uint32_t peek(uint32_t addr) const override;
  // The chip records barriers and core operations only in its access trace, which is off here.
  void barrier(kit::host::Barrier /*kind*/) override {}
  void core_op(kit::host::CoreOp /*op*/, uint32_t /*value*/) override {}

 private:
  static constexpr uint64_t NEVER = std::numeric_limits<uint64_t>::max();

  void catch_up() const;
  // The chip's next change as of chip_time_.
  uint64_t next_change() const;
  void changed() const { next_change_known_ = false; }
  // The last bytes the firmware has taken from its port are 30 20.
  bool after_reboot_command() const;

  const HostModel& host_;
  std::vector<std::string>& findings_;
  bool reported_ = false;
  uint64_t now_ = 0;
  mutable uint64_t chip_time_ = 0;
  mutable bool next_change_known_ = false;
  mutable uint64_t next_change_ = 0;
};

}  // namespace h7fuzz
