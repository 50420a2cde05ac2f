// Power control (PWR): the supply configuration in PWR_CR3, which takes one write after power-on
// and must select a regulator, the voltage scaling with its ready flags after a settling time in
// virtual time, and the backup-domain write access DBP that RCC_BDCR and the RTC backup registers
// obey.
#pragma once

#include <algorithm>

#include "sim/device.h"

namespace sim {

// Settling time of the core voltage after a supply or voltage-scaling change.
inline constexpr uint64_t kVoltageSettleNs = 10'000;

class Pwr final : public Device {
 public:
  explicit Pwr(FirmwareErrors& errors);

  // The supply configuration is kept across a system reset; only power_on() frees it again.
  void reset() override;
  void power_on();
  void write(uint32_t offset, uint32_t value) override;
  std::optional<uint32_t> value(uint32_t offset) const override;
  // PWR_CR3 sets the supply bits without using up their one write; PWR_D3CR's scaling is
  // reached at once.
  bool poke(uint32_t offset, uint32_t value) override;

  // Time never goes back.
  void set_time(uint64_t now_ns) { now_ns_ = std::max(now_ns_, now_ns); }
  // When the voltage scaling becomes ready, if it is still settling.
  std::optional<uint64_t> next_change_ns() const;

  // PWR_CR1.DBP: the backup domain (RCC_BDCR, RTC backup registers) accepts writes.
  bool backup_writable() const;
  // The voltage scale PWR_D3CR.VOS selects: 1 to 3 (VOS1 the highest; 0b00 counts as VOS3).
  unsigned voltage_scale() const;

 private:
  bool supplied() const;
  bool voltage_ready() const;
  void write_cr3(uint32_t value);

  uint64_t now_ns_ = 0;
  uint32_t supply_;            // PWR_CR3's supply bits (BYPASS, LDOEN, SCUEN); power-on domain
  bool supply_written_;        // their one write after power-on is used up
  uint64_t voltage_ready_ns_;  // the core voltage has settled from then on
  struct State {
    uint32_t cr1;
    uint32_t cr2;
    uint32_t cr3;  // without the supply bits
    uint32_t cpucr;
    uint32_t d3cr;
  } s_{};
};

}  // namespace sim
