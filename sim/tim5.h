// TIM5, the 32-bit general-purpose timer, counting up in virtual time: the prescaler, the
// auto-reload wrap, compare channel 1 and the update event with their flags and interrupt line.
// Channels 2 to 4, slave mode and the capture/compare outputs are register storage only.
#pragma once

#include <array>
#include <optional>

#include "sim/device.h"
#include "sim/rcc.h"

namespace sim {

class Tim5 final : public Device {
 public:
  // rcc: the counter runs only while its bus clock is enabled there, at the timer clock it derives.
  Tim5(FirmwareErrors& errors, const Rcc& rcc);

  // A reset keeps the model's notion of the current time.
  void reset() override;
  void write(uint32_t offset, uint32_t value) override;
  std::optional<uint32_t> value(uint32_t offset) const override;
  bool poke(uint32_t offset, uint32_t value) override;

  // Counts every timer-clock edge up to now_ns (time never goes back).
  void set_time(uint64_t now_ns);
  // The next moment a flag that is clear now becomes set; nullopt while the counter stands.
  std::optional<uint64_t> next_change_ns() const;
  bool irq_raised() const;

 private:
  bool counting() const;
  uint32_t wrap_point() const;
  std::optional<uint64_t> increments_to_match() const;
  uint64_t edges_for(uint64_t increments) const;
  void count(uint64_t edges);
  void update_event();

  // The timer clock, with its edges counted from the moment it took this rate.
  struct Clock {
    uint64_t hz = 0;
    uint64_t origin_ns = 0;
    uint64_t origin_edge = 0;  // edge_ then
  };
  Clock clock() const;

  const Rcc& rcc_;
  uint64_t now_ns_ = 0;
  Clock clock_;        // as of the last step
  uint64_t edge_ = 0;  // timer-clock edges counted from time 0 to now

  uint32_t cr1_;
  uint32_t cr2_;
  uint32_t smcr_;
  uint32_t dier_;
  uint32_t sr_;
  uint32_t ccmr1_;
  uint32_t ccmr2_;
  uint32_t ccer_;
  uint32_t cnt_;
  uint32_t psc_;         // PSC as written: the preload value
  uint32_t psc_active_;  // the divider in use, loaded from PSC at each update event
  uint32_t prescaler_;   // edges counted towards the next increment, 0..psc_active_
  uint32_t arr_;
  std::array<uint32_t, 4> ccr_;
};

}  // namespace sim
