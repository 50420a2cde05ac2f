// TIM5 as the model implements it.
//
// - The timer clock is the APB1 timer clock RCC derives (RM0433, RCC: the timer clock rule with
//   D2PPRE1 and TIMPRE). Its edges fall on the multiples of its period from the last moment the
//   clock changed, which the model sees at the step after the change.
// - The counter counts only while RCC_C1_APB1LENR.TIM5EN, CR1.CEN and its clock are on: one
//   increment every PSC + 1 edges. After ARR it wraps to 0 with an update event (a counter
//   written above ARR first runs up to 0xFFFFFFFF). The update event sets SR.UIF and loads the
//   divider from PSC; EGR.UG makes one at once and also zeroes CNT and the prescaler count.
// - CC1IF is set when the counter steps onto CCR1 (not when CCR1 or CNT is written to the value
//   the counter already holds); EGR.CC1G sets it at once.
// - SR flags are cleared by writing 0 and kept by writing 1. The interrupt line is raised while
//   a flag of SR is set together with its enable in DIER (UIE, CC1IE).
// - CR1 bits other than CEN, DIER enables other than UIE and CC1IE, EGR events other than UG
//   and CC1G and a slave mode in SMCR are not modelled: writing them is reported.
#include "sim/tim5.h"

#include <algorithm>

#include "hw/regs.h"

namespace sim {

namespace {

enum : uint32_t {
  CR1 = 0x00,
  CR2 = 0x04,
  SMCR = 0x08,
  DIER = 0x0C,
  SR = 0x10,
  EGR = 0x14,
  CCMR1 = 0x18,
  CCMR2 = 0x1C,
  CCER = 0x20,
  CNT = 0x24,
  PSC = 0x28,
  ARR = 0x2C,
  CCR1 = 0x34,
  CCR4 = 0x40,
};

constexpr uint32_t CR1_CEN = TIM_CR1_CEN;
constexpr uint32_t DIER_UIE = 1u << 0;
constexpr uint32_t DIER_CC1IE = TIM_DIER_CC1IE;
constexpr uint32_t SR_UIF = 1u << 0;
constexpr uint32_t SR_CC1IF = TIM_SR_CC1IF;
constexpr uint32_t SR_MODELLED = SR_UIF | SR_CC1IF;
constexpr uint32_t EGR_UG = TIM_EGR_UG;
constexpr uint32_t EGR_CC1G = 1u << 1;
constexpr uint32_t PSC_MASK = 0xFFFF;

constexpr uint64_t kNsPerSecond = 1'000'000'000;

// Whole clock edges in ns at hz, without overflow for any span the model meets.
uint64_t edges_in(uint64_t ns, uint64_t hz) {
  return ns / kNsPerSecond * hz + ns % kNsPerSecond * hz / kNsPerSecond;
}

// The time in ns by which `edges` edges at hz have passed (rounded up).
uint64_t ns_for(uint64_t edges, uint64_t hz) {
  return edges / hz * kNsPerSecond + (edges % hz * kNsPerSecond + hz - 1) / hz;
}

}  // namespace

Tim5::Tim5(FirmwareErrors& errors, const Rcc& rcc) : Device("TIM5", TIM5_BASE, errors), rcc_(rcc) {
  reset();
}

void Tim5::reset() {
  cr1_ = cr2_ = smcr_ = dier_ = sr_ = ccmr1_ = ccmr2_ = ccer_ = 0;
  cnt_ = psc_ = psc_active_ = prescaler_ = 0;
  arr_ = 0xFFFFFFFF;
  ccr_ = {};
}

bool Tim5::counting() const {
  return (cr1_ & CR1_CEN) != 0 && (rcc_.c1_apb1lenr() & RCC_APB1LENR_TIM5EN) != 0 &&
         rcc_.apb1_timer_hz() != 0;
}

// The timer clock as RCC sets it now; one that changed since the last step counts from then.
Tim5::Clock Tim5::clock() const {
  const uint64_t hz = rcc_.apb1_timer_hz();
  if (hz == clock_.hz) return clock_;
  return Clock{hz, now_ns_, edge_};
}

uint32_t Tim5::wrap_point() const {
  return cnt_ <= arr_ ? arr_ : 0xFFFFFFFF;
}

// Increments until the counter steps onto CCR1 (within its next pass), or nullopt when it
// never holds that value.
std::optional<uint64_t> Tim5::increments_to_match() const {
  const uint32_t ccr1 = ccr_[0];
  if (ccr1 > cnt_ && ccr1 <= wrap_point()) return ccr1 - cnt_;
  if (ccr1 > arr_) return std::nullopt;
  return uint64_t{wrap_point()} - cnt_ + 1 + ccr1;
}

// Edges from now until the counter has made `increments` (at least 1) increments, the divider
// change at the next update event included. PSC is 16 bits and a pass at most 2^32 increments,
// so the products stay far below 2^64.
uint64_t Tim5::edges_for(uint64_t increments) const {
  const uint64_t div = uint64_t{psc_active_} + 1;
  const uint64_t to_wrap = uint64_t{wrap_point()} - cnt_ + 1;
  if (increments <= to_wrap) return increments * div - prescaler_;
  return to_wrap * div - prescaler_ + (increments - to_wrap) * (uint64_t{psc_} + 1);
}

void Tim5::update_event() {
  cnt_ = 0;
  prescaler_ = 0;
  psc_active_ = psc_;
  sr_ |= SR_UIF;
}

void Tim5::count(uint64_t edges) {
  while (edges > 0) {
    const uint64_t div = uint64_t{psc_active_} + 1;
    // Most calls end inside the prescaler's period: no increment, nothing else to look at.
    if (prescaler_ + edges < div) {
      prescaler_ += static_cast<uint32_t>(edges);
      return;
    }
    const uint64_t increments = (prescaler_ + edges) / div;
    const uint64_t to_wrap = uint64_t{wrap_point()} - cnt_ + 1;
    const auto to_match = increments_to_match();
    if (increments < to_wrap) {
      if (to_match && *to_match <= increments) sr_ |= SR_CC1IF;
      cnt_ += static_cast<uint32_t>(increments);
      prescaler_ = static_cast<uint32_t>((prescaler_ + edges) % div);
      return;
    }
    if (to_match && *to_match <= to_wrap) sr_ |= SR_CC1IF;
    edges -= to_wrap * div - prescaler_;
    update_event();
    // Whole passes from 0 back to 0 set the same flags again: skip them at once.
    const uint64_t pass = uint64_t{arr_} + 1;
    const uint64_t new_div = uint64_t{psc_active_} + 1;
    const uint64_t passes = edges / new_div / pass;
    if (passes > 0) {
      if (ccr_[0] <= arr_) sr_ |= SR_CC1IF;
      edges -= passes * pass * new_div;
    }
  }
}

void Tim5::set_time(uint64_t now_ns) {
  clock_ = clock();
  now_ns_ = std::max(now_ns_, now_ns);
  if (clock_.hz == 0) return;
  const uint64_t edge = clock_.origin_edge + edges_in(now_ns_ - clock_.origin_ns, clock_.hz);
  if (edge > edge_ && counting()) count(edge - edge_);
  edge_ = std::max(edge_, edge);
}

std::optional<uint64_t> Tim5::next_change_ns() const {
  if (!counting()) return std::nullopt;
  std::optional<uint64_t> edges;
  if (!(sr_ & SR_CC1IF)) {
    if (const auto to_match = increments_to_match()) edges = edges_for(*to_match);
  }
  if (!(sr_ & SR_UIF)) {
    const uint64_t to_update = edges_for(uint64_t{wrap_point()} - cnt_ + 1);
    edges = std::min(edges.value_or(to_update), to_update);
  }
  if (!edges) return std::nullopt;
  const Clock c = clock();
  return c.origin_ns + ns_for(edge_ - c.origin_edge + *edges, c.hz);
}

bool Tim5::irq_raised() const {
  return ((sr_ & SR_UIF) && (dier_ & DIER_UIE)) || ((sr_ & SR_CC1IF) && (dier_ & DIER_CC1IE));
}

std::optional<uint32_t> Tim5::value(uint32_t offset) const {
  switch (offset) {
    case CR1:
      return cr1_;
    case CR2:
      return cr2_;
    case SMCR:
      return smcr_;
    case DIER:
      return dier_;
    case SR:
      return sr_;
    case EGR:
      return 0;
    case CCMR1:
      return ccmr1_;
    case CCMR2:
      return ccmr2_;
    case CCER:
      return ccer_;
    case CNT:
      return cnt_;
    case PSC:
      return psc_;
    case ARR:
      return arr_;
    default:
      if (offset >= CCR1 && offset <= CCR4 && offset % 4 == 0) return ccr_[(offset - CCR1) / 4];
      return std::nullopt;
  }
}

void Tim5::write(uint32_t offset, uint32_t value) {
  switch (offset) {
    case CR1:
      if (value & ~CR1_CEN) unimplemented(format("TIM5_CR1 bits 0x%08X", value & ~CR1_CEN));
      cr1_ = value & CR1_CEN;
      break;
    case CR2:
      cr2_ = value;
      break;
    case SMCR:
      if (value != 0) unimplemented(format("TIM5_SMCR 0x%08X (slave mode)", value));
      smcr_ = value;
      break;
    case DIER:
      if (value & ~(DIER_UIE | DIER_CC1IE))
        unimplemented(format("TIM5_DIER bits 0x%08X", value & ~(DIER_UIE | DIER_CC1IE)));
      dier_ = value & (DIER_UIE | DIER_CC1IE);
      break;
    case SR:
      sr_ &= value;
      break;
    case EGR:
      if (value & ~(EGR_UG | EGR_CC1G))
        unimplemented(format("TIM5_EGR events 0x%08X", value & ~(EGR_UG | EGR_CC1G)));
      if (value & EGR_UG) update_event();
      if (value & EGR_CC1G) sr_ |= SR_CC1IF;
      break;
    case CCMR1:
      ccmr1_ = value;
      break;
    case CCMR2:
      ccmr2_ = value;
      break;
    case CCER:
      ccer_ = value;
      break;
    case CNT:
      cnt_ = value;
      break;
    case PSC:
      psc_ = value & PSC_MASK;
      break;
    case ARR:
      arr_ = value;
      break;
    default:
      if (offset >= CCR1 && offset <= CCR4 && offset % 4 == 0) {
        ccr_[(offset - CCR1) / 4] = value;
      } else {
        unknown_offset(true, offset);
      }
  }
}

bool Tim5::poke(uint32_t offset, uint32_t value) {
  switch (offset) {
    case EGR:
      return false;
    case SR:
      sr_ = value & SR_MODELLED;
      return true;
    case CR1:
      cr1_ = value & CR1_CEN;
      return true;
    case DIER:
      dier_ = value & (DIER_UIE | DIER_CC1IE);
      return true;
    case SMCR:
      smcr_ = value;
      return true;
    default:
      if (!this->value(offset)) return false;
      write(offset, value);
      return true;
  }
}

}  // namespace sim
