// The unique device identifier: three read-only words, fixed in the silicon.
#pragma once

#include <array>

#include "sim/device.h"

namespace sim {

class Uid final : public Device {
 public:
  // A plausible identifier: wafer coordinates, then wafer number and lot in ASCII.
  static constexpr std::array<uint32_t, 3> kDefault{0x0028003A, 0x3236510B, 0x38373834};

  explicit Uid(FirmwareErrors& errors);

  // Nothing to reset: the identifier is the silicon's.
  void reset() override;
  void write(uint32_t offset, uint32_t value) override;
  std::optional<uint32_t> value(uint32_t offset) const override;
  bool poke(uint32_t offset, uint32_t value) override;

 private:
  std::array<uint32_t, 3> words_ = kDefault;
};

}  // namespace sim
