// The MPU's rules, each beside the section of DDI 0403E it follows.
#include "emu/mpu.h"

#include "hw/regs.h"

namespace emu {

namespace {

bool in_range(uint32_t a, uint32_t first, uint32_t last) {
  return a >= first && a <= last;
}

// MPU_RASR.AP (B3.5.9, Table B3-15): the privileged and the unprivileged rights; 0b100 is
// reserved and allows nothing here.
unsigned ap_rights(uint32_t ap, bool privileged) {
  constexpr unsigned RW = Mpu::READ | Mpu::WRITE, RO = Mpu::READ, NONE = 0;
  constexpr std::array<unsigned, 8> PRIVILEGED{NONE, RW, RW, RW, NONE, RO, RO, RO};
  constexpr std::array<unsigned, 8> UNPRIVILEGED{NONE, NONE, RO, RW, NONE, NONE, RO, RO};
  return privileged ? PRIVILEGED[ap] : UNPRIVILEGED[ap];
}

}  // namespace

void Mpu::load(uint32_t ctrl, const std::array<Region, REGIONS>& regions) {
  enabled_ = (ctrl & MPU_CTRL_ENABLE) != 0;
  hfnmiena_ = (ctrl & MPU_CTRL_HFNMIENA) != 0;
  privdefena_ = (ctrl & MPU_CTRL_PRIVDEFENA) != 0;
  regions_ = regions;
}

unsigned Mpu::default_rights(uint32_t addr) {
  const bool xn = in_range(addr, 0x40000000, 0x5FFFFFFF) || in_range(addr, 0xA0000000, 0xFFFFFFFF);
  return READ | WRITE | (xn ? 0 : EXEC);
}

Mpu::Rights Mpu::rights(uint32_t addr, bool privileged) const {
  // B3.5.1: accesses to the Private Peripheral Bus use the default memory map.
  if (in_range(addr, 0xE0000000, 0xE00FFFFF)) return {default_rights(addr), true};
  Rights r{};
  bool matched = false;
  for (unsigned n = REGIONS; n-- > 0 && !matched;) {
    const Region& g = regions_[n];
    if ((g.rasr & MPU_RASR_ENABLE) == 0) continue;
    // B3.5.9: SIZE encodes 2^(SIZE+1) bytes, 32 at least; the base is aligned to the size.
    const unsigned size_bits =
        std::max<unsigned>(((g.rasr & MPU_RASR_SIZE_Msk) >> MPU_RASR_SIZE_Pos) + 1, 5);
    const uint64_t size = uint64_t{1} << size_bits;
    const uint64_t base = g.rbar & MPU_RBAR_ADDR_Msk & ~(size - 1);
    const bool subregions = size_bits >= 8;  // SRD applies to regions of 256 bytes or more
    const uint32_t srd = subregions ? (g.rasr & MPU_RASR_SRD_Msk) >> MPU_RASR_SRD_Pos : 0;
    // A region smaller than a page, or with subregions smaller than one, is not the same
    // over the page: each access there is checked on its own.
    const uint64_t page = addr & ~uint64_t{PAGE - 1};
    const bool overlaps = page < base + size && base < page + PAGE;
    if (overlaps && (size < PAGE || (srd != 0 && size / 8 < PAGE))) r.whole_page = false;
    if (addr < base || addr - base >= size) continue;
    if (srd & (1u << ((addr - base) / (size / 8)))) continue;
    matched = true;
    const uint32_t ap = (g.rasr & MPU_RASR_AP_Msk) >> MPU_RASR_AP_Pos;
    r.allowed = ap_rights(ap, privileged);
    // B3.5.8: a fetch needs read access and XN clear.
    if ((r.allowed & READ) && (g.rasr & MPU_RASR_XN) == 0) r.allowed |= EXEC;
  }
  if (!matched) r.allowed = privileged && privdefena_ ? default_rights(addr) : 0;
  return r;
}

}  // namespace emu
