// The real-time clock block, as far as this system uses it: the 32 backup registers
// RTC_BKP0R to RTC_BKP31R in the backup domain. They keep their contents through system resets
// and power-on (the backup supply), accept writes only while PWR_CR1.DBP is set and are cleared
// by a backup-domain reset.
#pragma once

#include <array>
#include <functional>

#include "sim/device.h"
#include "sim/pwr.h"

namespace sim {

class Rtc final : public Device {
 public:
  static constexpr unsigned kBackupRegisters = 32;

  Rtc(FirmwareErrors& errors, const Pwr& pwr);

  // A system reset leaves the backup registers as they are.
  void reset() override;
  void write(uint32_t offset, uint32_t value) override;
  std::optional<uint32_t> value(uint32_t offset) const override;
  bool poke(uint32_t offset, uint32_t value) override;

  void reset_backup_domain();
  uint32_t backup(unsigned index) const { return bkp_.at(index); }
  void set_backup(unsigned index, uint32_t value) {
    bkp_.at(index) = value;
    changed();
  }
  // Called whenever a backup register may have changed.
  void on_change(std::function<void()> sink) { changed_ = std::move(sink); }

 private:
  static std::optional<unsigned> backup_index(uint32_t offset);
  void changed() const {
    if (changed_) changed_();
  }

  const Pwr& pwr_;
  std::array<uint32_t, kBackupRegisters> bkp_{};
  std::function<void()> changed_;
};

}  // namespace sim
