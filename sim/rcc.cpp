#include "sim/rcc.h"

#include "common/regs.h"

namespace sim {

namespace {

enum : uint32_t {
  CR = 0x000,
  CFGR = 0x010,
  BDCR = 0x070,
  CSR = 0x074,
  RSR = 0x0D0,
  C1_RSR = 0x130,
};

// Registers that hold what was written, with their reset values.
struct Plain {
  uint32_t offset;
  uint32_t reset;
};

constexpr std::array<Plain, Rcc::kPlain> kPlainRegisters{{
    {0x004, 0x40000000},  // HSICFGR (HSITRIM 0x40; the factory calibration reads 0)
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
    {0x07C, 0x00000000},  // AHB3RSTR
    {0x080, 0x00000000},  // AHB1RSTR
    {0x084, 0x00000000},  // AHB2RSTR
    {0x088, 0x00000000},  // AHB4RSTR
    {0x08C, 0x00000000},  // APB3RSTR
    {0x090, 0x00000000},  // APB1LRSTR
    {0x094, 0x00000000},  // APB1HRSTR
    {0x098, 0x00000000},  // APB2RSTR
    {0x09C, 0x00000000},  // APB4RSTR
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
constexpr uint32_t CR_HSIDIVF = 1u << 5;
constexpr uint32_t CR_CSION = 1u << 7;
constexpr uint32_t CR_CSIRDY = 1u << 8;
constexpr uint32_t CR_HSI48ON = 1u << 12;
constexpr uint32_t CR_HSI48RDY = 1u << 13;
constexpr uint32_t CR_HSEON = 1u << 16;
constexpr uint32_t CR_HSERDY = 1u << 17;
constexpr uint32_t CR_PLL1ON = 1u << 24;
constexpr uint32_t CR_PLL1RDY = 1u << 25;
constexpr uint32_t CR_PLL2ON = 1u << 26;
constexpr uint32_t CR_PLL2RDY = 1u << 27;
constexpr uint32_t CR_PLL3ON = 1u << 28;
constexpr uint32_t CR_PLL3RDY = 1u << 29;
constexpr uint32_t CR_READY = CR_HSIRDY | CR_HSIDIVF | CR_CSIRDY | CR_HSI48RDY | CR_HSERDY |
                              CR_PLL1RDY | CR_PLL2RDY | CR_PLL3RDY;
// Each enable with the ready flag that follows it.
constexpr std::array<std::pair<uint32_t, uint32_t>, 7> kReadyFollows{{
    {CR_HSION, CR_HSIRDY},
    {CR_CSION, CR_CSIRDY},
    {CR_HSI48ON, CR_HSI48RDY},
    {CR_HSEON, CR_HSERDY},
    {CR_PLL1ON, CR_PLL1RDY},
    {CR_PLL2ON, CR_PLL2RDY},
    {CR_PLL3ON, CR_PLL3RDY},
}};
constexpr uint32_t CR_RESET = CR_HSION;

// RCC_CFGR
constexpr uint32_t CFGR_SW = 0x7u << 0;
constexpr uint32_t CFGR_SWS_Pos = 3;
constexpr uint32_t CFGR_SWS = 0x7u << CFGR_SWS_Pos;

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
constexpr uint32_t RSR_FLAGS = 0xFFFEu << 16;  // bits 17 to 31

}  // namespace

Rcc::Rcc(FirmwareErrors& errors, const Pwr& pwr, Rtc& rtc)
    : Device("RCC", 0x58024400, errors), pwr_(pwr), rtc_(rtc), bdcr_(0), rsr_(0) {
  reset();
}

void Rcc::reset() {
  cr_ = CR_RESET;
  cfgr_ = 0;
  csr_ = 0;
  rsr_ &= RSR_FLAGS;
  for (unsigned i = 0; i < kPlainRegisters.size(); ++i) plain_[i] = kPlainRegisters[i].reset;
}

void Rcc::reset_backup_domain() {
  bdcr_ = 0;
  rtc_.reset_backup_domain();
}

void Rcc::set_reset_flags(uint32_t flags) {
  rsr_ = flags & RSR_FLAGS;
}

std::optional<unsigned> Rcc::plain_index(uint32_t offset) {
  if (offset % 4 != 0 || offset / 4 >= kBlockWords || kPlainSlots[offset / 4] == 0)
    return std::nullopt;
  return kPlainSlots[offset / 4] - 1u;
}

std::optional<uint32_t> Rcc::value(uint32_t offset) const {
  switch (offset) {
    case CR: {
      uint32_t v = cr_ | CR_HSIDIVF;
      for (const auto& [on, ready] : kReadyFollows) {
        if (cr_ & on) v |= ready;
      }
      return v;
    }
    case CFGR:
      return cfgr_ | (cfgr_ & CFGR_SW) << CFGR_SWS_Pos;
    case CSR:
      return csr_ | ((csr_ & CSR_LSION) ? CSR_LSIRDY : 0);
    case BDCR:
      return bdcr_ | ((bdcr_ & BDCR_LSEON) ? BDCR_LSERDY : 0);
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
  switch (offset) {
    case CR:
      cr_ = value & ~CR_READY;
      break;
    case CFGR:
      cfgr_ = value & ~CFGR_SWS;
      break;
    case CSR:
      csr_ = value & ~CSR_LSIRDY;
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

bool Rcc::poke(uint32_t offset, uint32_t value) {
  switch (offset) {
    case CR:
      cr_ = value & ~CR_READY;
      return true;
    case CFGR:
      cfgr_ = value & ~CFGR_SWS;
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
