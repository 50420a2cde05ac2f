// PWR as the model implements it (RM0433, Power control: supply configuration, voltage scaling).
//
// - PWR_CR3's supply bits (BYPASS bit 0, LDOEN bit 1, SCUEN bit 2 on DEV_ID 0x450) take the first
//   write after power-on; later writes change only the other bits. A system reset keeps them.
// - The core needs a regulator: the LDO (LDOEN 1, BYPASS 0) or an external supply in bypass
//   (LDOEN 0, BYPASS 1). Any other choice is a firmware error, and ACTVOSRDY and VOSRDY stay
//   clear until the next power-on.
// - The supply write and every change of PWR_D3CR.VOS clear ACTVOSRDY and VOSRDY for the
//   settling time of the core voltage; ACTVOS follows VOS.
// - PWR_CR2.BRRDY follows BREN at once.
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
constexpr uint32_t CR3_BYPASS = 1u << 0;
constexpr uint32_t CR3_LDOEN = 1u << 1;
constexpr uint32_t CR3_SCUEN = 1u << 2;
constexpr uint32_t CR3_SUPPLY = CR3_BYPASS | CR3_LDOEN | CR3_SCUEN;
constexpr uint32_t D3CR_VOSRDY = 1u << 13;
constexpr uint32_t D3CR_VOS_Pos = 14;
constexpr uint32_t D3CR_VOS = 0x3u << D3CR_VOS_Pos;

// Reset values
constexpr uint32_t CR1_RESET = 0xF000C000;
constexpr uint32_t CR3_RESET = 0x00000006;
constexpr uint32_t D3CR_RESET = 0x1u << D3CR_VOS_Pos;

}  // namespace

Pwr::Pwr(FirmwareErrors& errors) : Device("PWR", 0x58024800, errors) {
  power_on();
}

void Pwr::power_on() {
  supply_ = CR3_RESET & CR3_SUPPLY;
  supply_written_ = false;
  reset();
}

void Pwr::reset() {
  s_ = State{CR1_RESET, 0, CR3_RESET & ~CR3_SUPPLY, 0, D3CR_RESET};
  voltage_ready_ns_ = now_ns_;
}

unsigned Pwr::voltage_scale() const {
  const uint32_t vos = (s_.d3cr & D3CR_VOS) >> D3CR_VOS_Pos;
  return vos == 0 ? 3 : 4 - vos;
}

bool Pwr::backup_writable() const {
  return (s_.cr1 & CR1_DBP) != 0;
}

bool Pwr::supplied() const {
  const uint32_t regulator = supply_ & (CR3_LDOEN | CR3_BYPASS);
  return regulator == CR3_LDOEN || regulator == CR3_BYPASS;
}

bool Pwr::voltage_ready() const {
  return supplied() && now_ns_ >= voltage_ready_ns_;
}

std::optional<uint64_t> Pwr::next_change_ns() const {
  if (!supplied() || now_ns_ >= voltage_ready_ns_) return std::nullopt;
  return voltage_ready_ns_;
}

std::optional<uint32_t> Pwr::value(uint32_t offset) const {
  switch (offset) {
    case CR1:
      return s_.cr1;
    case CSR1:
      return (voltage_ready() ? CSR1_ACTVOSRDY : 0) | ((s_.d3cr & D3CR_VOS) >> D3CR_VOS_Pos)
                                                          << CSR1_ACTVOS_Pos;
    case CR2:
      return s_.cr2 | ((s_.cr2 & CR2_BREN) ? CR2_BRRDY : 0);
    case CR3:
      return s_.cr3 | supply_;
    case CPUCR:
      return s_.cpucr;
    case D3CR:
      return s_.d3cr | (voltage_ready() ? D3CR_VOSRDY : 0);
    default:
      return std::nullopt;
  }
}

void Pwr::write_cr3(uint32_t value) {
  s_.cr3 = value & ~CR3_SUPPLY;
  if (supply_written_) return;
  supply_written_ = true;
  supply_ = value & CR3_SUPPLY;
  voltage_ready_ns_ = now_ns_ + kVoltageSettleNs;
  if (!supplied()) {
    error(
        format("PWR_CR3 0x%08X selects neither the LDO (LDOEN 1, BYPASS 0) nor bypass (LDOEN 0, "
               "BYPASS 1): the core has no supply and ACTVOSRDY never comes",
               value));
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
      write_cr3(value);
      break;
    case CPUCR:
      s_.cpucr = value;
      break;
    case D3CR:
      if ((value ^ s_.d3cr) & D3CR_VOS) voltage_ready_ns_ = now_ns_ + kVoltageSettleNs;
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
      s_.cr3 = value & ~CR3_SUPPLY;
      supply_ = value & CR3_SUPPLY;
      return true;
    case CPUCR:
      s_.cpucr = value;
      return true;
    case D3CR:
      s_.d3cr = value & D3CR_VOS;
      voltage_ready_ns_ = now_ns_;
      return true;
    default:
      return false;
  }
}

}  // namespace sim
