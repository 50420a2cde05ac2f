#include "sim/pwr.h"

namespace sim {

namespace {

enum : uint32_t {
  CR1 = 0x000,
  CSR1 = 0x004,
  CR2 = 0x008,
  CR3 = 0x00C,
  CPUCR = 0x010,
  D3CR = 0x018,
};

constexpr uint32_t CR1_DBP = 1u << 8;
constexpr uint32_t CSR1_ACTVOSRDY = 1u << 13;
constexpr uint32_t CSR1_ACTVOS_Pos = 14;
constexpr uint32_t CR2_BREN = 1u << 0;
constexpr uint32_t CR2_BRRDY = 1u << 16;
constexpr uint32_t D3CR_VOSRDY = 1u << 13;
constexpr uint32_t D3CR_VOS_Pos = 14;
constexpr uint32_t D3CR_VOS = 0x3u << D3CR_VOS_Pos;

// Reset values
constexpr uint32_t CR1_RESET = 0xF000C000;
constexpr uint32_t CR3_RESET = 0x00000006;
constexpr uint32_t D3CR_RESET = 0x1u << D3CR_VOS_Pos;

}  // namespace

Pwr::Pwr(FirmwareErrors& errors) : Device("PWR", 0x58024800, errors) {
  reset();
}

void Pwr::reset() {
  s_ = State{CR1_RESET, 0, CR3_RESET, 0, D3CR_RESET};
}

bool Pwr::backup_writable() const {
  return (s_.cr1 & CR1_DBP) != 0;
}

std::optional<uint32_t> Pwr::value(uint32_t offset) const {
  switch (offset) {
    case CR1:
      return s_.cr1;
    // The active voltage scaling follows the requested one at once.
    case CSR1:
      return CSR1_ACTVOSRDY | ((s_.d3cr & D3CR_VOS) >> D3CR_VOS_Pos) << CSR1_ACTVOS_Pos;
    case CR2:
      return s_.cr2 | ((s_.cr2 & CR2_BREN) ? CR2_BRRDY : 0);
    case CR3:
      return s_.cr3;
    case CPUCR:
      return s_.cpucr;
    case D3CR:
      return s_.d3cr | D3CR_VOSRDY;
    default:
      return std::nullopt;
  }
}

void Pwr::write(uint32_t offset, uint32_t value) {
  switch (offset) {
    case CR1:
      s_.cr1 = value;
      break;
    case CSR1:
      read_only("CSR1", offset);
      break;
    case CR2:
      s_.cr2 = value & ~CR2_BRRDY;
      break;
    case CR3:
      s_.cr3 = value;
      break;
    case CPUCR:
      s_.cpucr = value;
      break;
    case D3CR:
      s_.d3cr = value & D3CR_VOS;
      break;
    default:
      unknown_offset(true, offset);
  }
}

bool Pwr::poke(uint32_t offset, uint32_t value) {
  switch (offset) {
    case CR1:
      s_.cr1 = value;
      return true;
    case CR2:
      s_.cr2 = value & ~CR2_BRRDY;
      return true;
    case CR3:
      s_.cr3 = value;
      return true;
    case CPUCR:
      s_.cpucr = value;
      return true;
    case D3CR:
      s_.d3cr = value & D3CR_VOS;
      return true;
    default:
      return false;
  }
}

}  // namespace sim
