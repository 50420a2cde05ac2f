#include "sim/rcc.h"

#include <algorithm>

#include "hw/regs.h"

namespace sim {

namespace {

enum : uint32_t {
  CR = 0x000,
  CRRCR = 0x008,
  CFGR = 0x010,
  CIER = 0x060,
  CIFR = 0x064,
  CICR = 0x068,
  BDCR = 0x070,
  CSR = 0x074,
  RSR = 0x0D0,
  C1_RSR = 0x130,
};

// RCC_AHB3ENR to RCC_APB4ENR (0x0D4 to 0x0F4) and RCC_AHB3LPENR to RCC_APB4LPENR (0x0FC to
// 0x11C) are the same enable bits as their RCC_C1_xxx views 0x60 above, on this single-core chip.
constexpr uint32_t kEnableViewFirst = 0x0D4;
constexpr uint32_t kEnableViewLast = 0x11C;
constexpr uint32_t kEnableViewGap = 0x0F8;  // reserved, as is 0x158 among the C1 views
constexpr uint32_t kC1ViewDistance = 0x060;

// Registers that hold what was written, with their reset values.
struct Plain {
  uint32_t offset;
  uint32_t reset;
};

constexpr std::array<Plain, Rcc::kPlain> kPlainRegisters{{
    {0x004, 0x40000000},  // HSICFGR (HSITRIM 0x40; the factory calibration reads 0)
    {0x00C, 0x20000000},  // CSICFGR (CSITRIM 0x20; the factory calibration reads 0)
    {0x018, 0x00000000},  // D1CFGR
    {0x01C, 0x00000000},  // D2CFGR
    {0x020, 0x00000000},  // D3CFGR
    {0x028, 0x02020200},  // PLLCKSELR
    {0x02C, 0x01FF0000},  // PLLCFGR
    {0x030, 0x01010280},  // PLL1DIVR
    {0x034, 0x00000000},  // PLL1FRACR
    {0x038, 0x01010280},  // PLL2DIVR
    {0x03C, 0x00000000},  // PLL2FRACR
    {0x040, 0x01010280},  // PLL3DIVR
    {0x044, 0x00000000},  // PLL3FRACR
    {0x04C, 0x00000000},  // D1CCIPR
    {0x050, 0x00000000},  // D2CCIP1R
    {0x054, 0x00000000},  // D2CCIP2R
    {0x058, 0x00000000},  // D3CCIPR
    {0x060, 0x00000000},  // CIER (the ready interrupts are not modelled: CIFR reads 0)
    {0x07C, 0x00000000},  // AHB3RSTR
    {0x080, 0x00000000},  // AHB1RSTR
    {0x084, 0x00000000},  // AHB2RSTR
    {0x088, 0x00000000},  // AHB4RSTR
    {0x08C, 0x00000000},  // APB3RSTR
    {0x090, 0x00000000},  // APB1LRSTR
    {0x094, 0x00000000},  // APB1HRSTR
    {0x098, 0x00000000},  // APB2RSTR
    {0x09C, 0x00000000},  // APB4RSTR
    {0x0A0, 0x00000000},  // GCR
    {0x0A8, 0x00000000},  // D3AMR
    {0x134, 0x00000000},  // C1_AHB3ENR
    {0x138, 0x00000000},  // C1_AHB1ENR
    {0x13C, 0x00000000},  // C1_AHB2ENR
    {0x140, 0x00000000},  // C1_AHB4ENR
    {0x144, 0x00000000},  // C1_APB3ENR
    {0x148, 0x00000000},  // C1_APB1LENR
    {0x14C, 0x00000000},  // C1_APB1HENR
    {0x150, 0x00000000},  // C1_APB2ENR
    {0x154, 0x00000000},  // C1_APB4ENR
    // The sleep-mode enables reset with the bit of every implemented peripheral set.
    {0x15C, 0xF0015131},  // C1_AHB3LPENR
    {0x160, 0x1E038023},  // C1_AHB1LPENR
    {0x164, 0xE0000271},  // C1_AHB2LPENR
    {0x168, 0x312807FF},  // C1_AHB4LPENR
    {0x16C, 0x00000048},  // C1_APB3LPENR
    {0x170, 0xE8FFC3FF},  // C1_APB1LLPENR
    {0x174, 0x00000136},  // C1_APB1HLPENR
    {0x178, 0x31D73033},  // C1_APB2LPENR
    {0x17C, 0x0021DEAA},  // C1_APB4LPENR
}};

static_assert(kPlainRegisters[Rcc::kApb1lenrIndex].offset == RCC_C1_APB1LENR - RCC_BASE);
static_assert(kPlainRegisters[Rcc::kAhb4enrIndex].offset == RCC_C1_AHB4ENR - RCC_BASE);

// Offset / 4 → index in kPlainRegisters + 1 (0: not a plain register), for lookups in O(1).
constexpr uint32_t kBlockWords = 0x400 / 4;
constexpr std::array<uint8_t, kBlockWords> kPlainSlots = [] {
  std::array<uint8_t, kBlockWords> slots{};
  for (unsigned i = 0; i < kPlainRegisters.size(); ++i)
    slots[kPlainRegisters[i].offset / 4] = static_cast<uint8_t>(i + 1);
  return slots;
}();

// RCC_CR
constexpr uint32_t CR_HSION = 1u << 0;
constexpr uint32_t CR_HSIRDY = 1u << 2;
constexpr uint32_t CR_HSIDIV_Pos = 3;
constexpr uint32_t CR_HSIDIV = 0x3u << CR_HSIDIV_Pos;
constexpr uint32_t CR_HSIDIVF = 1u << 5;
constexpr uint32_t CR_CSION = 1u << 7;
constexpr uint32_t CR_CSIRDY = 1u << 8;
constexpr uint32_t CR_HSI48ON = 1u << 12;
constexpr uint32_t CR_HSI48RDY = 1u << 13;
constexpr uint32_t CR_HSEON = 1u << 16;
constexpr uint32_t CR_HSERDY = 1u << 17;
constexpr uint32_t CR_HSEBYP = 1u << 18;
constexpr uint32_t CR_PLL1ON = 1u << 24;
constexpr uint32_t CR_PLL1RDY = 1u << 25;
constexpr uint32_t CR_PLL2ON = 1u << 26;
constexpr uint32_t CR_PLL2RDY = 1u << 27;
constexpr uint32_t CR_PLL3ON = 1u << 28;
constexpr uint32_t CR_PLL3RDY = 1u << 29;
constexpr uint32_t CR_READY = CR_HSIRDY | CR_HSIDIVF | CR_CSIRDY | CR_HSI48RDY | CR_HSERDY |
                              CR_PLL1RDY | CR_PLL2RDY | CR_PLL3RDY;
constexpr uint32_t CR_RESET = CR_HSION;

// Each source's enable, ready flag and start-up (or lock) time, in the order of Rcc::Source.
struct SourceBits {
  uint32_t on;
  uint32_t ready;
  uint64_t startup_ns;
};
constexpr std::array<SourceBits, 7> kSourceBits{{
    {CR_HSION, CR_HSIRDY, kHsiStartupNs},
    {CR_CSION, CR_CSIRDY, kCsiStartupNs},
    {CR_HSI48ON, CR_HSI48RDY, kHsi48StartupNs},
    {CR_HSEON, CR_HSERDY, kHseStartupNs},
    {CR_PLL1ON, CR_PLL1RDY, kPllLockNs},
    {CR_PLL2ON, CR_PLL2RDY, kPllLockNs},
    {CR_PLL3ON, CR_PLL3RDY, kPllLockNs},
}};

constexpr uint64_t kHsiHz = 64'000'000;
constexpr uint64_t kCsiHz = 4'000'000;
constexpr uint64_t kHsi48Hz = 48'000'000;
constexpr uint64_t kLseHz = 32'768;

// RCC_CFGR
constexpr uint32_t CFGR_SW = 0x7u << 0;
constexpr uint32_t CFGR_SWS_Pos = 3;
constexpr uint32_t CFGR_SWS = 0x7u << CFGR_SWS_Pos;
constexpr uint32_t CFGR_TIMPRE = 1u << 15;

// The prescaler, PLL and kernel clock registers the clocks are derived from, by offset.
constexpr uint32_t D1CFGR = RCC_D1CFGR - RCC_BASE;
constexpr uint32_t D2CFGR = RCC_D2CFGR - RCC_BASE;
constexpr uint32_t D3CFGR = RCC_D3CFGR - RCC_BASE;
constexpr uint32_t PLLCKSELR = RCC_PLLCKSELR - RCC_BASE;
constexpr uint32_t PLLCFGR = RCC_PLLCFGR - RCC_BASE;
constexpr uint32_t PLL1DIVR = RCC_PLL1DIVR - RCC_BASE;
constexpr uint32_t PLL1FRACR = RCC_PLL1FRACR - RCC_BASE;
constexpr uint32_t PLL_STRIDE = RCC_PLL2DIVR - RCC_PLL1DIVR;  // PLL2 and PLL3 follow alike
constexpr uint32_t D2CCIP2R = RCC_D2CCIP2R - RCC_BASE;
constexpr uint32_t D2CCIP2R_USART234578SEL = 0x7u;

// AHB prescaler codes (D1CPRE, HPRE): below 8 undivided, then 2, 4, 8, 16, 64, 128, 256, 512.
constexpr uint64_t ahb_divider(uint32_t code) {
  constexpr uint64_t kDividers[8] = {2, 4, 8, 16, 64, 128, 256, 512};
  return code < 8 ? 1 : kDividers[code - 8];
}

// APB prescaler codes (D1PPRE, D2PPRE1, D2PPRE2, D3PPRE): below 4 undivided, then 2 to 16.
constexpr uint64_t apb_divider(uint32_t code) {
  return code < 4 ? 1 : uint64_t{1} << (code - 3);
}

// RCC_CSR
constexpr uint32_t CSR_LSION = 1u << 0;
constexpr uint32_t CSR_LSIRDY = 1u << 1;

// RCC_BDCR
constexpr uint32_t BDCR_LSEON = 1u << 0;
constexpr uint32_t BDCR_LSERDY = 1u << 1;
constexpr uint32_t BDCR_RTCSEL = 0x3u << 8;
constexpr uint32_t BDCR_BDRST = 1u << 16;

// RCC_RSR
constexpr uint32_t RSR_RMVF = 1u << 16;
// CPURSTF 17, D1RSTF 19, D2RSTF 20, BORRSTF 21, PINRSTF 22, PORRSTF 23, SFTRSTF 24, IWDG1RSTF 26,
// WWDG1RSTF 28, LPWRRSTF 30; bits 18, 25, 27, 29 and 31 are reserved.
constexpr uint32_t RSR_FLAGS = 0x55FA0000;

}  // namespace

Rcc::Rcc(FirmwareErrors& errors, const Pwr& pwr, Rtc& rtc)
    : Device("RCC", 0x58024400, errors), pwr_(pwr), rtc_(rtc), bdcr_(0), rsr_(0) {
  reset();
}

void Rcc::reset() {
  changed();
  running_ = {};
  running_[HSI] = Running{now_ns_, 0};
  cr_ = CR_RESET;
  cfgr_ = 0;
  sws_ = 0;
  switch_asked_ns_ = now_ns_;
  csr_ = 0;
  rsr_ &= RSR_FLAGS;
  for (unsigned i = 0; i < kPlainRegisters.size(); ++i) plain_[i] = kPlainRegisters[i].reset;
}

void Rcc::reset_backup_domain() {
  changed();
  bdcr_ = 0;
  rtc_.reset_backup_domain();
}

void Rcc::set_reset_flags(uint32_t flags) {
  rsr_ = flags & RSR_FLAGS;
}

std::optional<unsigned> Rcc::plain_index(uint32_t offset) {
  if (offset >= kEnableViewFirst && offset <= kEnableViewLast && offset != kEnableViewGap)
    offset += kC1ViewDistance;
  if (offset % 4 != 0 || offset / 4 >= kBlockWords || kPlainSlots[offset / 4] == 0)
    return std::nullopt;
  return kPlainSlots[offset / 4] - 1u;
}

std::optional<uint32_t> Rcc::value(uint32_t offset) const {
  switch (offset) {
    case CR: {
      uint32_t v = cr_ | CR_HSIDIVF;
      for (unsigned i = 0; i < kSources; ++i) {
        if (ready(i)) v |= kSourceBits[i].ready;
      }
      return v;
    }
    case CFGR:
      return cfgr_ | sws_ << CFGR_SWS_Pos;
    case CSR:
      return csr_ | ((csr_ & CSR_LSION) ? CSR_LSIRDY : 0);
    case BDCR:
      return bdcr_ | ((bdcr_ & BDCR_LSEON) ? BDCR_LSERDY : 0);
    case CRRCR:  // HSI48CAL: the factory calibration reads 0
    case CIFR:
    case CICR:
      return 0;
    case RSR:
    case C1_RSR:
      return rsr_;
    default: {
      const auto i = plain_index(offset);
      if (!i) return std::nullopt;
      return plain_[*i];
    }
  }
}

void Rcc::write(uint32_t offset, uint32_t value) {
  changed();
  switch (offset) {
    case CR:
      write_cr(value);
      break;
    case CFGR:
      if ((value & CFGR_SW) != (cfgr_ & CFGR_SW)) switch_asked_ns_ = now_ns_;
      cfgr_ = value & ~CFGR_SWS;
      break;
    case CSR:
      csr_ = value & ~CSR_LSIRDY;
      break;
    case CRRCR:
      read_only("CRRCR", offset);
      break;
    case CIFR:
      read_only("CIFR", offset);
      break;
    case CICR:  // clears flags that never rise
      break;
    case CIER:
      if (value != 0) unimplemented(format("RCC_CIER 0x%08X: the ready interrupts", value));
      plain_[*plain_index(offset)] = value;
      break;
    case BDCR:
      // The backup domain is write-protected unless PWR_CR1.DBP is set; the chip ignores the write.
      if (pwr_.backup_writable()) write_bdcr(value);
      break;
    case RSR:
    case C1_RSR:
      // The flags are read-only; RMVF clears them and reads back as written.
      rsr_ = (value & RSR_RMVF) ? RSR_RMVF : (rsr_ & RSR_FLAGS);
      break;
    default: {
      const auto i = plain_index(offset);
      if (!i) {
        unknown_offset(true, offset);
        return;
      }
      plain_[*i] = value;
    }
  }
}

void Rcc::write_cr(uint32_t value) {
  // An oscillator or PLL that clocks the system, directly or through PLL1, stays on.
  uint32_t in_use = 0;
  if (const auto sys = system_source(sws_)) {
    in_use |= kSourceBits[*sys].on;
    if (*sys == PLL1) {
      if (const auto ref = pll_reference()) in_use |= kSourceBits[*ref].on;
    }
  }
  value |= in_use;
  for (unsigned i = 0; i < kSources; ++i) {
    const bool on = (value & kSourceBits[i].on) != 0;
    if (on && !running_[i].on_at) running_[i] = Running{now_ns_, kSourceBits[i].startup_ns};
    if (!on) running_[i] = Running{};
  }
  cr_ = value & ~CR_READY;
}

void Rcc::write_bdcr(uint32_t value) {
  if (value & BDCR_BDRST) {
    // Held in reset: the whole backup domain clears and stays clear while BDRST is set.
    reset_backup_domain();
    bdcr_ = BDCR_BDRST;
    return;
  }
  // RTCSEL can be chosen once; only a backup-domain reset frees it again.
  const uint32_t rtcsel = (bdcr_ & BDCR_RTCSEL) ? (bdcr_ & BDCR_RTCSEL) : (value & BDCR_RTCSEL);
  bdcr_ = (value & ~(BDCR_LSERDY | BDCR_RTCSEL)) | rtcsel;
}

uint32_t Rcc::plain(uint32_t offset) const {
  return plain_[*plain_index(offset)];
}

// PLLSRC: the reference of all three PLLs; nullopt for "no clock".
std::optional<unsigned> Rcc::pll_reference() const {
  constexpr std::array<std::optional<unsigned>, 4> kReference{HSI, CSI, HSE, std::nullopt};
  return kReference[plain(PLLCKSELR) & 0x3];
}

// SW and SWS: HSI, CSI, HSE or PLL1; the other codes select nothing.
std::optional<unsigned> Rcc::system_source(uint32_t sw) const {
  constexpr std::array<unsigned, 4> kSystem{HSI, CSI, HSE, PLL1};
  if (sw >= kSystem.size()) return std::nullopt;
  return kSystem[sw];
}

// An oscillator is ready its start-up time after ON was set. HSEBYP expects a clock on OSC_IN,
// where this board has a crystal: no clock comes; nor does one from a dead crystal. A PLL locks its
// lock time after both its ON bit and its reference are there; with DIVM 0 its reference is cut
// off.
std::optional<uint64_t> Rcc::ready_at(unsigned source) const {
  const Running& r = running_[source];
  if (!r.on_at) return std::nullopt;
  if (source == HSE && ((cr_ & CR_HSEBYP) || hse_dead_)) return std::nullopt;
  if (source < PLL1) return *r.on_at + r.delay_ns;
  const auto ref = pll_reference();
  const uint32_t divm = (plain(PLLCKSELR) >> (4 + 8 * (source - PLL1))) & 0x3F;
  if (!ref || divm == 0) return std::nullopt;
  const auto ref_ready = ready_at(*ref);
  if (!ref_ready) return std::nullopt;
  return std::max(*r.on_at, *ref_ready) + r.delay_ns;
}

bool Rcc::ready(unsigned source) const {
  const auto at = ready_at(source);
  return at && *at <= now_ns_;
}

// The switch to the clock SW selects completes a few cycles after it was asked for, and not
// before that clock is ready; until then SWS keeps the clock in use.
std::optional<uint64_t> Rcc::switch_at() const {
  const uint32_t sw = cfgr_ & CFGR_SW;
  if (sw == sws_) return std::nullopt;
  const auto source = system_source(sw);
  if (!source) return std::nullopt;
  const auto source_ready = ready_at(*source);
  if (!source_ready) return std::nullopt;
  return std::max(switch_asked_ns_ + kClockSwitchNs, *source_ready);
}

void Rcc::set_time(uint64_t now_ns) {
  now_ns_ = std::max(now_ns_, now_ns);
  if (derived_.valid && now_ns_ < derived_.until_ns) return;
  if (const auto at = switch_at(); at && *at <= now_ns_) sws_ = cfgr_ & CFGR_SW;
  changed();
}

const Rcc::Derived& Rcc::derived() const {
  if (!derived_.valid || now_ns_ >= derived_.until_ns) {
    const std::optional<uint64_t> next = compute_next_change();
    derived_ = Derived{true,
                       next.value_or(UINT64_MAX),
                       next,
                       compute_uart_kernel_hz(),
                       compute_apb1_timer_hz(),
                       hclk_hz(),
                       compute_clock_tree()};
  }
  return derived_;
}

std::optional<uint64_t> Rcc::compute_next_change() const {
  std::optional<uint64_t> next = switch_at();
  for (unsigned i = 0; i < kSources; ++i) {
    const auto at = ready_at(i);
    if (at && *at > now_ns_) next = std::min(next.value_or(*at), *at);
  }
  return next;
}

uint64_t Rcc::source_hz(unsigned source) const {
  if (!ready(source)) return 0;
  switch (source) {
    case HSI:
      return kHsiHz >> ((cr_ & CR_HSIDIV) >> CR_HSIDIV_Pos);
    case CSI:
      return kCsiHz;
    case HSI48:
      return kHsi48Hz;
    case HSE:
      return kHseHz;
    default:
      return 0;
  }
}

// PLL pll (0 to 2) while it is on and its reference runs: refx_ck = reference / DIVM, the VCO
// refx_ck x (DIVN + 1, plus FRACN / 2^13 when FRACEN is set), each enabled output (P, Q, R) the
// VCO / (DIVx + 1). Locked or not: the limits hold from the moment the PLL starts.
std::optional<ClockTree::Pll> Rcc::pll_state(unsigned pll) const {
  const auto ref = pll_reference();
  const uint32_t divm = (plain(PLLCKSELR) >> (4 + 8 * pll)) & 0x3F;
  if (!running_[PLL1 + pll].on_at || !ref || divm == 0) return std::nullopt;
  const uint64_t ref_hz = source_hz(*ref);
  if (ref_hz == 0) return std::nullopt;
  const uint32_t cfgr = plain(PLLCFGR);
  const uint32_t divr = plain(PLL1DIVR + PLL_STRIDE * pll);
  const bool fracen = ((cfgr >> (4 * pll)) & 1) != 0;
  const uint64_t fracn = fracen ? (plain(PLL1FRACR + PLL_STRIDE * pll) >> 3) & 0x1FFF : 0;
  const uint64_t multiplier = ((divr & 0x1FF) + 1) * uint64_t{8192} + fracn;
  ClockTree::Pll p{ref_hz / divm,
                   (cfgr >> (2 + 4 * pll)) & 0x3,
                   ((cfgr >> (1 + 4 * pll)) & 1) != 0,
                   ref_hz * multiplier / divm / 8192,
                   {}};
  constexpr unsigned kDividerPos[3] = {9, 16, 24};
  for (unsigned o = 0; o < 3; ++o) {
    if ((cfgr >> (16 + 3 * pll + o)) & 1)
      p.out_hz[o] = p.vco_hz / (((divr >> kDividerPos[o]) & 0x7F) + 1);
  }
  return p;
}

// PLL output (0 P, 1 Q, 2 R) of PLL pll (0 to 2); 0 while the PLL is not locked or the output is
// disabled.
uint64_t Rcc::pll_hz(unsigned pll, unsigned output) const {
  if (!ready(PLL1 + pll)) return 0;
  const auto p = pll_state(pll);
  return p ? p->out_hz[output] : 0;
}

uint64_t Rcc::sysclk_hz() const {
  const auto source = system_source(sws_);
  if (!source) return 0;
  return *source == PLL1 ? pll_hz(0, 0) : source_hz(*source);
}

uint64_t Rcc::hclk_hz() const {
  const uint32_t d1cfgr = plain(D1CFGR);
  return sysclk_hz() / ahb_divider((d1cfgr >> 8) & 0xF) / ahb_divider(d1cfgr & 0xF);
}

uint64_t Rcc::pclk1_hz() const {
  return hclk_hz() / apb_divider((plain(D2CFGR) >> 4) & 0x7);
}

// The APB1 timers run at the bus clock times 2 when D2PPRE1 divides (times 4 with TIMPRE when
// it divides by more than 2), never faster than the AHB clock.
uint64_t Rcc::compute_apb1_timer_hz() const {
  const uint32_t ppre = (plain(D2CFGR) >> 4) & 0x7;
  if (cfgr_ & CFGR_TIMPRE) return ppre <= 5 ? hclk_hz() : 4 * pclk1_hz();
  return ppre <= 4 ? hclk_hz() : 2 * pclk1_hz();
}

// D1CFGR: D1CPRE bits 8 to 11, D1PPRE (APB3) 4 to 6; D2CFGR: D2PPRE1 (APB1) 4 to 6, D2PPRE2
// (APB2) 8 to 10; D3CFGR: D3PPRE (APB4) 4 to 6.
ClockTree Rcc::compute_clock_tree() const {
  ClockTree t;
  for (unsigned i = 0; i < t.plls.size(); ++i) t.plls[i] = pll_state(i);
  t.cpu_hz = sysclk_hz() / ahb_divider((plain(D1CFGR) >> 8) & 0xF);
  t.hclk_hz = hclk_hz();
  t.apb_hz = {pclk1_hz(), t.hclk_hz / apb_divider((plain(D2CFGR) >> 8) & 0x7),
              t.hclk_hz / apb_divider((plain(D1CFGR) >> 4) & 0x7),
              t.hclk_hz / apb_divider((plain(D3CFGR) >> 4) & 0x7)};
  return t;
}

uint64_t Rcc::compute_uart_kernel_hz() const {
  switch (plain(D2CCIP2R) & D2CCIP2R_USART234578SEL) {
    case 0:
      return pclk1_hz();
    case 1:
      return pll_hz(1, 1);
    case 2:
      return pll_hz(2, 1);
    case 3:
      return source_hz(HSI);
    case 4:
      return source_hz(CSI);
    case 5:
      return (bdcr_ & BDCR_LSEON) ? kLseHz : 0;
    default:
      return 0;
  }
}

bool Rcc::poke(uint32_t offset, uint32_t value) {
  changed();
  switch (offset) {
    case CR:
      for (unsigned i = 0; i < kSources; ++i) {
        const SourceBits& b = kSourceBits[i];
        running_[i] = Running{};
        if (value & b.on) running_[i] = Running{now_ns_, (value & b.ready) ? 0 : b.startup_ns};
      }
      cr_ = value & ~CR_READY;
      return true;
    case CFGR:
      cfgr_ = value & ~CFGR_SWS;
      sws_ = (value & CFGR_SWS) >> CFGR_SWS_Pos;
      switch_asked_ns_ = now_ns_;
      return true;
    case CSR:
      csr_ = value & ~CSR_LSIRDY;
      return true;
    case BDCR:
      bdcr_ = value & ~BDCR_LSERDY;
      return true;
    case RSR:
    case C1_RSR:
      rsr_ = value & (RSR_FLAGS | RSR_RMVF);
      return true;
    default: {
      const auto i = plain_index(offset);
      if (!i) return false;
      plain_[*i] = value;
      return true;
    }
  }
}

}  // namespace sim
