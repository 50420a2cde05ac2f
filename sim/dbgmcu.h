// The debug unit (DBGMCU): the read-only identity code IDC and the APB1L freeze register.
#pragma once

#include "sim/device.h"

namespace sim {

class Dbgmcu final : public Device {
 public:
  // REV_ID 0x2003 (revision V), DEV_ID 0x450 (STM32H742/743/753/750).
  static constexpr uint32_t kDefaultIdc = 0x20036450;

  explicit Dbgmcu(FirmwareErrors& errors);

  // The identity code is the silicon's and survives every reset.
  void reset() override;
  void write(uint32_t offset, uint32_t value) override;
  std::optional<uint32_t> value(uint32_t offset) const override;
  bool poke(uint32_t offset, uint32_t value) override;

 private:
  uint32_t idc_ = kDefaultIdc;
  uint32_t apb1lfz1_ = 0;
};

}  // namespace sim
