// Reset and clock control (RCC): oscillator, PLL, bus-divider and kernel-clock registers as
// storage with their reset values, the ready flags following their enables at once, the clock
// switch status following the switch, the backup-domain control register RCC_BDCR under
// PWR_CR1.DBP, the peripheral reset and clock-enable registers as storage, and the reset
// status flags (RCC_RSR and its CPU view RCC_C1_RSR).
#pragma once

#include <array>

#include "sim/device.h"
#include "sim/pwr.h"
#include "sim/rtc.h"

namespace sim {

class Rcc final : public Device {
 public:
  Rcc(FirmwareErrors& errors, const Pwr& pwr, Rtc& rtc);

  // A system reset: everything but RCC_BDCR (backup domain) and the reset flags, which the
  // caller sets for the kind of reset.
  void reset() override;
  void write(uint32_t offset, uint32_t value) override;
  std::optional<uint32_t> value(uint32_t offset) const override;
  bool poke(uint32_t offset, uint32_t value) override;

  void reset_backup_domain();
  uint32_t reset_flags() const { return rsr_; }
  void set_reset_flags(uint32_t flags);

  // RCC_C1_APB1LENR, which the timed peripherals consult for their bus clock on every step.
  uint32_t c1_apb1lenr() const { return plain_[kApb1lenrIndex]; }

  // Registers kept as plain storage (the table in rcc.cpp).
  static constexpr unsigned kPlain = 43;
  static constexpr unsigned kApb1lenrIndex = 30;  // RCC_C1_APB1LENR's place in that table

 private:
  static std::optional<unsigned> plain_index(uint32_t offset);
  void write_bdcr(uint32_t value);

  const Pwr& pwr_;
  Rtc& rtc_;

  uint32_t cr_;    // RCC_CR without the ready flags
  uint32_t cfgr_;  // RCC_CFGR without SWS
  uint32_t csr_;   // RCC_CSR without LSIRDY
  uint32_t bdcr_;  // RCC_BDCR without LSERDY; backup domain
  uint32_t rsr_;   // the reset flags and RMVF
  std::array<uint32_t, kPlain> plain_{};
};

}  // namespace sim
