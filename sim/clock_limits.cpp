#include "sim/clock_limits.h"

#include "util/format.h"

namespace sim {

namespace {

constexpr uint64_t MHZ = 1'000'000;

// RM0433, RCC_PLLCFGR.PLLxRGE: the range refx_ck must lie in, per code 00 to 11. The text of
// RM0433 is not in the documents at hand; these are the manual's field descriptions as this
// model takes them, and the board's plan (8 MHz at 0b11, 4 MHz at 0b10) lies within them.
struct Range {
  uint64_t min_hz, max_hz;
};
constexpr std::array<Range, 4> kRefRanges{{
    {1 * MHZ, 2 * MHZ},
    {2 * MHZ, 4 * MHZ},
    {4 * MHZ, 8 * MHZ},
    {8 * MHZ, 16 * MHZ},
}};

// RM0433, RCC_PLLCFGR.PLLxVCOSEL: the wide VCO 192 to 836 MHz (the revision Y figure, the lower of
// the two revisions'), the medium VCO 150 to 420 MHz. Not found in the documents at hand either;
// the board's VCOs (800 and 600 MHz wide, 288 MHz medium) lie within them.
constexpr Range kWideVco{192 * MHZ, 836 * MHZ};
constexpr Range kMediumVco{150 * MHZ, 420 * MHZ};

// The STM32H743 datasheet, general operating conditions: the highest CPU, AXI/AHB and APB clock
// per voltage scale (VOS1 400/200/100 MHz, VOS2 300/150/75, VOS3 200/100/50; revision Y, without
// the VOS0 boost). The datasheet's text is not in the documents at hand: these are its figures as
// this model takes them, the board runs at the VOS1 ones. One exception: the chip leaves reset at
// VOS3 with HSI's 64 MHz undivided on every APB, so VOS3's APB limit is taken as 64 MHz, the
// figure the chip's own reset state proves safe, rather than the recalled 50 MHz.
struct DomainMax {
  uint64_t cpu_hz, hclk_hz, apb_hz;
};
constexpr std::array<DomainMax, 3> kDomainMax{{
    {400 * MHZ, 200 * MHZ, 100 * MHZ},
    {300 * MHZ, 150 * MHZ, 75 * MHZ},
    {200 * MHZ, 100 * MHZ, 64 * MHZ},
}};

std::string mhz(uint64_t hz) {
  return util::format("%llu Hz", static_cast<unsigned long long>(hz));
}

}  // namespace

std::vector<std::string> clock_limit_faults(const ClockTree& tree, unsigned scale) {
  std::vector<std::string> faults;
  const DomainMax& max = kDomainMax[scale - 1];
  for (unsigned i = 0; i < tree.plls.size(); ++i) {
    if (!tree.plls[i]) continue;
    const ClockTree::Pll& p = *tree.plls[i];
    const auto pll = util::format("RCC: PLL%u ", i + 1);
    const Range& ref = kRefRanges[p.range & 0x3];
    if (p.ref_hz < ref.min_hz || p.ref_hz > ref.max_hz) {
      faults.push_back(
          pll + "reference " + mhz(p.ref_hz) +
          util::format(" outside PLL%uRGE 0b%u%u's ", i + 1, p.range >> 1 & 1, p.range & 1) +
          mhz(ref.min_hz) + " to " + mhz(ref.max_hz));
    }
    const Range& vco = p.medium_vco ? kMediumVco : kWideVco;
    if (p.vco_hz < vco.min_hz || p.vco_hz > vco.max_hz) {
      faults.push_back(pll + "VCO " + mhz(p.vco_hz) + " outside the " +
                       (p.medium_vco ? "medium" : "wide") + " range, " + mhz(vco.min_hz) + " to " +
                       mhz(vco.max_hz));
    }
    // The outputs: no PLL output above the highest CPU clock at this scale (the datasheet's PLL
    // output limit is not in the documents at hand; PLL1 P at 400 MHz at VOS1 is the board's).
    for (unsigned o = 0; o < 3; ++o) {
      if (p.out_hz[o] > max.cpu_hz) {
        faults.push_back(pll + "PQR"[o] + " output " + mhz(p.out_hz[o]) +
                         util::format(" above VOS%u's ", scale) + mhz(max.cpu_hz));
      }
    }
  }
  const auto above = [&](const std::string& domain, uint64_t hz, uint64_t limit) {
    if (hz > limit) {
      faults.push_back("RCC: " + domain + " clock " + mhz(hz) +
                       util::format(" above its maximum at VOS%u, ", scale) + mhz(limit));
    }
  };
  above("CPU", tree.cpu_hz, max.cpu_hz);
  above("AXI/AHB", tree.hclk_hz, max.hclk_hz);
  for (unsigned i = 0; i < tree.apb_hz.size(); ++i)
    above(util::format("APB%u", i + 1), tree.apb_hz[i], max.apb_hz);
  return faults;
}

}  // namespace sim
