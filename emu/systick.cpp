// SysTick's counter in virtual time (ARMv7-M DDI 0403E B3.3.1): when enabled it counts down
// at each edge of its clock; at 0 the next edge reloads it from SYST_RVR (a reload of 0 leaves
// it standing at 0), and the edge that takes it from 1 to 0 sets COUNTFLAG and, with TICKINT,
// pends SysTick. A period is therefore RELOAD + 1 edges.
#include "emu/systick.h"

namespace emu {

namespace {

// The STM32H743 feeds the core's SysTick reference input with the CPU clock divided by 8
// (RM0433, reset and clock control, the core and bus clock generation figure).
constexpr uint64_t REFERENCE_DIVIDER = 8;
// SYST_CALIB, for which the STM32H743's documents at hand (RM0433, the datasheet) state no
// value: TENMS is the reference clock's count in 1 ms at the 400 MHz core clock (50 MHz), the
// 1 ms ST's Cortex-M devices put there; NOREF 0, as the reference clock exists; SKEW 1, as the
// count is not one of 10 ms. The value is wired into the chip: it does not follow the clock the
// core runs at.
constexpr uint64_t CALIBRATED_CORE_HZ = 400'000'000;
constexpr uint32_t CALIB = SYST_CALIB_SKEW | CALIBRATED_CORE_HZ / REFERENCE_DIVIDER / 1000;
static_assert((CALIB & SYST_COUNT_MASK) == 50'000);

constexpr uint32_t CSR_BITS = SYST_CSR_ENABLE | SYST_CSR_TICKINT | SYST_CSR_CLKSOURCE;

}  // namespace

uint64_t SysTick::period_ps() const {
  return (csr_ & SYST_CSR_CLKSOURCE) ? cycle_ps_ : cycle_ps_ * REFERENCE_DIVIDER;
}

void SysTick::set_cycle_ps(uint64_t cycle_ps) {
  cycle_ps_ = cycle_ps;
  edge_ = now_ps_ / period_ps();
}

SysTick::Count SysTick::at(uint64_t now_ps) const {
  if (!(csr_ & SYST_CSR_ENABLE)) return {count_, false};
  uint64_t n = now_ps / period_ps() - edge_;  // edges since the kept one
  if (n < count_) return {count_ - static_cast<uint32_t>(n), false};
  // 0 is reached at edge count_: a transition from 1 when count_ was not 0 already.
  bool wrapped = count_ != 0 && n > 0;
  n -= count_;
  if (reload_ == 0) return {0, wrapped};
  const uint64_t period = uint64_t{reload_} + 1;
  if (n >= period) wrapped = true;
  const auto into = static_cast<uint32_t>(n % period);  // edges since the counter was last 0
  return {into == 0 ? 0 : reload_ + 1 - into, wrapped};
}

bool SysTick::advance(uint64_t now_ps) {
  const Count c = at(now_ps);
  count_ = c.value;
  edge_ = now_ps / period_ps();
  now_ps_ = now_ps;
  if (c.wrapped) countflag_ = true;
  return c.wrapped && (csr_ & SYST_CSR_TICKINT);
}

uint32_t SysTick::read(uint32_t word) {
  const uint32_t v = peek(word, now_ps_);
  if (word == SYST_CSR) countflag_ = false;
  return v;
}

uint32_t SysTick::peek(uint32_t word, uint64_t now_ps) const {
  const Count c = at(now_ps);
  switch (word) {
    case SYST_CSR:
      return csr_ | (countflag_ || c.wrapped ? SYST_CSR_COUNTFLAG : 0);
    case SYST_RVR:
      return reload_;
    case SYST_CVR:
      return c.value;
    default:
      return CALIB;
  }
}

void SysTick::write(uint32_t word, uint32_t value) {
  switch (word) {
    case SYST_CSR:
      csr_ = value & CSR_BITS;
      edge_ = now_ps_ / period_ps();  // counting from here, on the clock now selected
      break;
    case SYST_RVR:
      reload_ = value & SYST_COUNT_MASK;
      break;
    case SYST_CVR:
      count_ = 0;
      countflag_ = false;
      break;
    default:  // SYST_CALIB is read-only
      break;
  }
}

std::optional<uint64_t> SysTick::next_wrap_ps() const {
  if (!(csr_ & SYST_CSR_ENABLE)) return std::nullopt;
  if (count_ != 0) return (edge_ + count_) * period_ps();
  if (reload_ != 0) return (edge_ + reload_ + 1) * period_ps();
  return std::nullopt;
}

}  // namespace emu
