// Independent watchdog 1 in virtual time: started, refreshed and unlocked through its key
// register, counting down on the 32 kHz LSI, expiring when not refreshed in time.
#pragma once

#include <optional>

#include "sim/device.h"

namespace sim {

class Iwdg final : public Device {
 public:
  explicit Iwdg(FirmwareErrors& errors);

  // Stops the watchdog (only a reset does); keeps the current time.
  void reset() override;
  void write(uint32_t offset, uint32_t value) override;
  std::optional<uint32_t> value(uint32_t offset) const override;
  bool poke(uint32_t offset, uint32_t value) override;

  void set_time(uint64_t now_ns);
  // The moment the running watchdog expires, unless it has.
  std::optional<uint64_t> next_change_ns() const;
  bool expired() const { return expired_; }

 private:
  void reload();

  uint64_t now_ns_ = 0;
  uint32_t pr_;
  uint32_t rlr_;
  uint32_t winr_;
  bool unlocked_;                      // 0x5555 was the last key: PR, RLR, WINR take writes
  std::optional<uint64_t> expiry_ns_;  // set while running
  bool expired_;
};

}  // namespace sim
