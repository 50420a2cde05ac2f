// Power control (PWR): the supply and voltage-scaling registers, with the voltage-scaling ready
// flags reading as ready, and the backup-domain write access DBP that RCC_BDCR and the RTC
// backup registers obey.
#pragma once

#include "sim/device.h"

namespace sim {

class Pwr final : public Device {
 public:
  explicit Pwr(FirmwareErrors& errors);

  void reset() override;
  void write(uint32_t offset, uint32_t value) override;
  std::optional<uint32_t> value(uint32_t offset) const override;
  bool poke(uint32_t offset, uint32_t value) override;

  // PWR_CR1.DBP: the backup domain (RCC_BDCR, RTC backup registers) accepts writes.
  bool backup_writable() const;

 private:
  struct State {
    uint32_t cr1;
    uint32_t cr2;
    uint32_t cr3;
    uint32_t cpucr;
    uint32_t d3cr;
  } s_{};
};

}  // namespace sim
