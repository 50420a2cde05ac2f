#include "sim/scb.h"

#include <array>

#include "hw/irq.h"

namespace sim {

namespace {

// Offsets from the system control space at 0xE000E000.
enum : uint32_t {
  NVIC_ISER = 0x100,
  NVIC_ICER = 0x180,
  NVIC_ISPR = 0x200,
  NVIC_ICPR = 0x280,
  NVIC_IPR = 0x400,
  NVIC_IPR_END = 0x4F0,
  CPUID = 0xD00,
  VTOR = 0xD08,
  AIRCR = 0xD0C,
  CCR = 0xD14,
  SHPR1 = 0xD18,
  SHPR2 = 0xD1C,
  SHPR3 = 0xD20,
  CCSIDR = 0xD80,
  CSSELR = 0xD84,
  CPACR = 0xD88,
  MPU_TYPE = 0xD90,
  MPU_CTRL = 0xD94,
  MPU_RNR = 0xD98,
  MPU_RBAR = 0xD9C,
  MPU_RASR = 0xDA0,
  FPCCR = 0xF34,
  FPDSCR = 0xF3C,
  ICIALLU = 0xF50,
  ICIMVAU = 0xF58,
  DCIMVAC = 0xF5C,
  DCISW = 0xF60,
  DCCMVAU = 0xF64,
  DCCMVAC = 0xF68,
  DCCSW = 0xF6C,
  DCCIMVAC = 0xF70,
  DCCISW = 0xF74,
  BPIALL = 0xF78,
  ITCMCR = 0xF90,
  DTCMCR = 0xF94,
};

constexpr uint32_t CPUID_VALUE = 0x411FC271;  // Cortex-M7 r1p1

// The core's fixed feature registers: the CPUID scheme's (ARMv7-M B4.1, ID_PFR0 to ID_ISAR4) and
// the floating-point unit's media and FP features (B4.1.2, MVFR0 to MVFR2: FPv5, single and double
// precision, D0 to D15), with the Cortex-M7's values as Arm documents them.
struct FeatureRegister {
  uint32_t offset;
  const char* name;
  uint32_t value;
};
constexpr std::array FEATURE_REGISTERS{
    FeatureRegister{0xD40, "ID_PFR0", 0x00000030},  FeatureRegister{0xD44, "ID_PFR1", 0x00000200},
    FeatureRegister{0xD48, "ID_DFR0", 0x00100000},  FeatureRegister{0xD4C, "ID_AFR0", 0x00000000},
    FeatureRegister{0xD50, "ID_MMFR0", 0x00100030}, FeatureRegister{0xD54, "ID_MMFR1", 0x00000000},
    FeatureRegister{0xD58, "ID_MMFR2", 0x01000000}, FeatureRegister{0xD5C, "ID_MMFR3", 0x00000000},
    FeatureRegister{0xD60, "ID_ISAR0", 0x01101110}, FeatureRegister{0xD64, "ID_ISAR1", 0x02112000},
    FeatureRegister{0xD68, "ID_ISAR2", 0x20232231}, FeatureRegister{0xD6C, "ID_ISAR3", 0x01111131},
    FeatureRegister{0xD70, "ID_ISAR4", 0x01310132}, FeatureRegister{0xF40, "MVFR0", 0x10110221},
    FeatureRegister{0xF44, "MVFR1", 0x12000011},    FeatureRegister{0xF48, "MVFR2", 0x00000040},
};

const FeatureRegister* feature_register(uint32_t offset) {
  for (const FeatureRegister& r : FEATURE_REGISTERS) {
    if (r.offset == offset) return &r;
  }
  return nullptr;
}
constexpr uint32_t VTOR_MASK = 0xFFFFFF80;
constexpr uint32_t VTOR_RESET = 0x08000000;  // the boot address BOOT_ADD0 as delivered
constexpr uint32_t AIRCR_VECTKEY = 0x05FAu << 16;
constexpr uint32_t AIRCR_VECTKEYSTAT = 0xFA05u << 16;
constexpr uint32_t AIRCR_SYSRESETREQ = 1u << 2;
constexpr uint32_t AIRCR_PRIGROUP_Pos = 8;
constexpr uint32_t AIRCR_PRIGROUP = 0x7u << AIRCR_PRIGROUP_Pos;
constexpr uint32_t CCR_MASK = 0x0007031B;  // NONBASETHRDENA..STKALIGN, DC, IC, BP
// STKALIGN and BP read as one on the Cortex-M7 (Arm's Cortex-M7 Devices Generic User Guide,
// "Configuration and Control Register"): 0x00040200 from reset, whatever is written.
constexpr uint32_t CCR_READS_AS_ONE = (1u << 9) | (1u << 18);
// Four priority bits: the upper nibble of each priority byte.
constexpr uint8_t PRIORITY_MASK = 0xF0;
constexpr uint32_t SHPR1_MASK = 0x00F0F0F0;  // MemManage, BusFault, UsageFault
constexpr uint32_t SHPR2_MASK = 0xF0000000;  // SVCall
constexpr uint32_t SHPR3_MASK = 0xF0F00000;  // PendSV, SysTick
// 16 KiB, 4-way, 32-byte lines for data; 16 KiB, 2-way, 32-byte lines for instructions;
// write-through, write-back, read- and write-allocate.
constexpr uint32_t CCSIDR_DCACHE = 0xF0000000 | 127u << 13 | 3u << 3 | 1u;
constexpr uint32_t CCSIDR_ICACHE = 0xF0000000 | 255u << 13 | 1u << 3 | 1u;
constexpr uint32_t CSSELR_IND = 1u << 0;
constexpr uint32_t CPACR_MASK = 0x00F00000;  // CP10, CP11
constexpr uint32_t MPU_TYPE_VALUE = Scb::kMpuRegions << 8;
constexpr uint32_t MPU_CTRL_MASK = 0x7;
constexpr uint32_t MPU_RBAR_VALID = 1u << 4;
constexpr uint32_t MPU_RBAR_REGION = 0xF;
constexpr uint32_t MPU_RBAR_ADDR = 0xFFFFFFE0;
constexpr uint32_t MPU_RASR_MASK = 0x173FFF3F;
constexpr uint32_t FPCCR_MASK = 0xC000017B;   // bits 2, 7 and 29:9 are reserved
constexpr uint32_t FPCCR_RESET = 0xC0000000;  // ASPEN, LSPEN
constexpr uint32_t FPDSCR_MASK = 0x07C00000;
constexpr uint32_t TCMCR_MASK = 0x7;       // EN, RMW, RETEN
constexpr uint32_t ITCMCR_SZ = 0x7u << 3;  // 64 KiB
constexpr uint32_t DTCMCR_SZ = 0x8u << 3;  // 128 KiB

constexpr bool in_bank(uint32_t offset, uint32_t first) {
  return offset >= first && offset < first + 0x20;
}

// Bits of the word that stand for existing interrupt lines.
constexpr uint32_t irq_mask(unsigned word) {
  const unsigned first = word * 32;
  if (first >= IRQ_COUNT) return 0;
  const unsigned n = IRQ_COUNT - first;
  return n >= 32 ? 0xFFFFFFFF : (1u << n) - 1;
}

bool is_cache_op(uint32_t offset) {
  switch (offset) {
    case ICIALLU:
    case ICIMVAU:
    case DCIMVAC:
    case DCISW:
    case DCCMVAU:
    case DCCMVAC:
    case DCCSW:
    case DCCIMVAC:
    case DCCISW:
    case BPIALL:
      return true;
    default:
      return false;
  }
}

}  // namespace

Scb::Scb(FirmwareErrors& errors) : Device("SCS", 0xE000E000, errors) {
  reset();
}

void Scb::reset() {
  ++changes_;
  s_ = State{};
  s_.vtor = VTOR_RESET;
  s_.ccr = CCR_READS_AS_ONE;
  s_.fpccr = FPCCR_RESET;
  s_.itcmcr = ITCMCR_SZ;
  s_.dtcmcr = DTCMCR_SZ;
}

uint32_t Scb::read(uint32_t offset) {
  if (is_cache_op(offset)) {
    error(format("read of write-only cache maintenance register at 0x%08X", base() + offset));
    return 0;
  }
  return Device::read(offset);
}

std::optional<uint32_t> Scb::value(uint32_t offset) const {
  if (in_bank(offset, NVIC_ISER)) return s_.enabled[(offset - NVIC_ISER) / 4];
  if (in_bank(offset, NVIC_ICER)) return s_.enabled[(offset - NVIC_ICER) / 4];
  if (in_bank(offset, NVIC_ISPR)) return s_.pending[(offset - NVIC_ISPR) / 4];
  if (in_bank(offset, NVIC_ICPR)) return s_.pending[(offset - NVIC_ICPR) / 4];
  if (offset >= NVIC_IPR && offset < NVIC_IPR_END) {
    const unsigned i = offset - NVIC_IPR;
    return uint32_t{s_.priority[i]} | uint32_t{s_.priority[i + 1]} << 8 |
           uint32_t{s_.priority[i + 2]} << 16 | uint32_t{s_.priority[i + 3]} << 24;
  }
  if (is_cache_op(offset)) return 0;
  if (const FeatureRegister* r = feature_register(offset)) return r->value;
  switch (offset) {
    case CPUID:
      return CPUID_VALUE;
    case VTOR:
      return s_.vtor;
    case AIRCR:
      return AIRCR_VECTKEYSTAT | s_.prigroup << AIRCR_PRIGROUP_Pos;
    case CCR:
      return s_.ccr;
    case SHPR1:
      return s_.shpr1;
    case SHPR2:
      return s_.shpr2;
    case SHPR3:
      return s_.shpr3;
    case CCSIDR:
      return (s_.csselr & CSSELR_IND) ? CCSIDR_ICACHE : CCSIDR_DCACHE;
    case CSSELR:
      return s_.csselr;
    case CPACR:
      return s_.cpacr;
    case MPU_TYPE:
      return MPU_TYPE_VALUE;
    case MPU_CTRL:
      return s_.mpu_ctrl;
    case MPU_RNR:
      return s_.mpu_rnr;
    case MPU_RBAR:
      return s_.mpu[s_.mpu_rnr].rbar | s_.mpu_rnr;
    case MPU_RASR:
      return s_.mpu[s_.mpu_rnr].rasr;
    case FPCCR:
      return s_.fpccr;
    case FPDSCR:
      return s_.fpdscr;
    case ITCMCR:
      return s_.itcmcr;
    case DTCMCR:
      return s_.dtcmcr;
    default:
      return std::nullopt;
  }
}

void Scb::write(uint32_t offset, uint32_t value) {
  // Cache maintenance changes no register: a copy of the registers stays current.
  if (!is_cache_op(offset)) ++changes_;
  if (in_bank(offset, NVIC_ISER)) {
    const unsigned w = (offset - NVIC_ISER) / 4;
    s_.enabled[w] |= value & irq_mask(w);
    return;
  }
  if (in_bank(offset, NVIC_ICER)) {
    s_.enabled[(offset - NVIC_ICER) / 4] &= ~value;
    return;
  }
  if (in_bank(offset, NVIC_ISPR)) {
    const unsigned w = (offset - NVIC_ISPR) / 4;
    s_.pending[w] |= value & irq_mask(w);
    return;
  }
  if (in_bank(offset, NVIC_ICPR)) {
    s_.pending[(offset - NVIC_ICPR) / 4] &= ~value;
    return;
  }
  if (offset >= NVIC_IPR && offset < NVIC_IPR_END) {
    for (unsigned b = 0; b < 4; ++b) {
      const unsigned irq = offset - NVIC_IPR + b;
      if (irq < IRQ_COUNT)
        s_.priority[irq] = static_cast<uint8_t>(value >> (8 * b)) & PRIORITY_MASK;
    }
    return;
  }
  // The caches are the front end's (the emulator models them): every maintenance operation is
  // accepted and changes nothing here.
  if (is_cache_op(offset)) return;
  if (const FeatureRegister* r = feature_register(offset)) return read_only(r->name, offset);
  switch (offset) {
    case CPUID:
      read_only("CPUID", offset);
      break;
    case VTOR:
      s_.vtor = value & VTOR_MASK;
      break;
    case AIRCR:
      if ((value & 0xFFFF0000) != AIRCR_VECTKEY) {
        error(format("write 0x%08X to SCB_AIRCR without VECTKEY: ignored", value));
        break;
      }
      s_.prigroup = (value & AIRCR_PRIGROUP) >> AIRCR_PRIGROUP_Pos;
      if (value & AIRCR_SYSRESETREQ) s_.reset_requested = true;
      break;
    case CCR:
      s_.ccr = (value & CCR_MASK) | CCR_READS_AS_ONE;
      break;
    case SHPR1:
      s_.shpr1 = value & SHPR1_MASK;
      break;
    case SHPR2:
      s_.shpr2 = value & SHPR2_MASK;
      break;
    case SHPR3:
      s_.shpr3 = value & SHPR3_MASK;
      break;
    case CCSIDR:
      read_only("CCSIDR", offset);
      break;
    // Only level 1 exists; the level field reads as written 0.
    case CSSELR:
      s_.csselr = value & CSSELR_IND;
      break;
    case CPACR:
      s_.cpacr = value & CPACR_MASK;
      break;
    case MPU_TYPE:
      read_only("MPU_TYPE", offset);
      break;
    case MPU_CTRL:
      s_.mpu_ctrl = value & MPU_CTRL_MASK;
      break;
    case MPU_RNR:
      if (value >= kMpuRegions) {
        error(format("MPU_RNR := %u: there are %u regions", value, kMpuRegions));
        break;
      }
      s_.mpu_rnr = value;
      break;
    case MPU_RBAR:
      if (value & MPU_RBAR_VALID) s_.mpu_rnr = value & MPU_RBAR_REGION;
      s_.mpu[s_.mpu_rnr].rbar = value & MPU_RBAR_ADDR;
      break;
    case MPU_RASR:
      s_.mpu[s_.mpu_rnr].rasr = value & MPU_RASR_MASK;
      break;
    case FPCCR:
      s_.fpccr = value & FPCCR_MASK;
      break;
    case FPDSCR:
      s_.fpdscr = value & FPDSCR_MASK;
      break;
    case ITCMCR:
      s_.itcmcr = ITCMCR_SZ | (value & TCMCR_MASK);
      break;
    case DTCMCR:
      s_.dtcmcr = DTCMCR_SZ | (value & TCMCR_MASK);
      break;
    default:
      unknown_offset(true, offset);
  }
}

bool Scb::poke(uint32_t offset, uint32_t value) {
  ++changes_;
  const unsigned w = (offset & 0x1F) / 4;
  if (in_bank(offset, NVIC_ISER) || in_bank(offset, NVIC_ICER)) {
    s_.enabled[w] = value & irq_mask(w);
  } else if (in_bank(offset, NVIC_ISPR) || in_bank(offset, NVIC_ICPR)) {
    s_.pending[w] = value & irq_mask(w);
  } else if (offset == AIRCR) {
    s_.prigroup = (value & AIRCR_PRIGROUP) >> AIRCR_PRIGROUP_Pos;
  } else if (offset == CPUID || offset == CCSIDR || offset == MPU_TYPE || is_cache_op(offset) ||
             feature_register(offset) != nullptr || !this->value(offset)) {
    return false;
  } else {
    write(offset, value);
  }
  return true;
}

}  // namespace sim
