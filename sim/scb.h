// The Cortex-M7 system control space pieces the firmware touches: NVIC enables, pending bits
// and priorities, the system control block (VTOR, AIRCR, CCR, SHPR, cache identification,
// CPACR), the MPU registers as storage, the floating-point context registers, the cache
// maintenance operations (write-only; the caches themselves are not modelled: memory is always
// coherent) and the tightly coupled memory control registers.
#pragma once

#include <array>
#include <utility>

#include "sim/device.h"

namespace sim {

class Scb final : public Device {
 public:
  static constexpr unsigned kMpuRegions = 16;

  explicit Scb(FirmwareErrors& errors);

  void reset() override;
  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value) override;
  std::optional<uint32_t> value(uint32_t offset) const override;
  bool poke(uint32_t offset, uint32_t value) override;

  // AIRCR.SYSRESETREQ was written with the key: the front end carries out the system reset.
  bool reset_requested() const { return s_.reset_requested; }
  // Grows with every write, poke and reset.
  uint64_t changes() const { return changes_; }
  // MPU region n's MPU_RBAR (without VALID and REGION) and MPU_RASR.
  std::pair<uint32_t, uint32_t> mpu_region(unsigned n) const {
    return {s_.mpu.at(n).rbar, s_.mpu.at(n).rasr};
  }

 private:
  struct Mpu {
    uint32_t rbar;
    uint32_t rasr;
  };
  struct State {
    std::array<uint32_t, 8> enabled;    // NVIC_ISERn / NVIC_ICERn
    std::array<uint32_t, 8> pending;    // NVIC_ISPRn / NVIC_ICPRn
    std::array<uint8_t, 240> priority;  // NVIC_IPRn, one byte an interrupt
    uint32_t vtor;
    uint32_t prigroup;
    bool reset_requested;
    uint32_t ccr;
    uint32_t shpr1, shpr2, shpr3;
    uint32_t csselr;
    uint32_t cpacr;
    uint32_t mpu_ctrl, mpu_rnr;
    std::array<Mpu, kMpuRegions> mpu;
    uint32_t fpccr, fpdscr;
    uint32_t itcmcr, dtcmcr;
  } s_{};
  uint64_t changes_ = 0;
};

}  // namespace sim
