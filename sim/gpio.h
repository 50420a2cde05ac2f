// One GPIO port (A to K): mode, output type, speed, pull, input and output data, the atomic
// bit set/reset register, the lock register and the alternate-function selection, with the
// chip's reset values (ports A and B reset with the debug pins configured).
#pragma once

#include "sim/device.h"

namespace sim {

class Gpio final : public Device {
 public:
  // port: 0 for GPIOA to 10 for GPIOK.
  Gpio(FirmwareErrors& errors, unsigned port);

  void reset() override;
  void write(uint32_t offset, uint32_t value) override;
  std::optional<uint32_t> value(uint32_t offset) const override;
  // A poke of IDR sets the levels driven onto the pins from outside.
  bool poke(uint32_t offset, uint32_t value) override;

  uint32_t odr() const { return s_.odr; }

 private:
  uint32_t idr() const;

  unsigned port_;
  struct State {
    uint32_t moder;
    uint32_t otyper;
    uint32_t ospeedr;
    uint32_t pupdr;
    uint32_t odr;
    uint32_t lckr;
    uint32_t afrl;
    uint32_t afrh;
  } s_{};
  uint32_t external_ = 0;  // levels driven onto the pins from outside
};

}  // namespace sim
