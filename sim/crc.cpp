#include "sim/crc.h"

#include "hw/regs.h"

namespace sim {

namespace {

enum : uint32_t { DR = 0x00, IDR = 0x04, CR = 0x08, INIT = 0x10, POL = 0x14 };

constexpr uint32_t CR_WRITABLE = CRC_CR_POLYSIZE_Msk | CRC_CR_REV_IN_Msk | CRC_CR_REV_OUT;
constexpr uint32_t kInitReset = 0xFFFFFFFF;
constexpr uint32_t kPolReset = 0x04C11DB7;  // the Ethernet CRC-32 polynomial

// The low `bits` bits of v in reverse order.
uint32_t reverse(uint32_t v, unsigned bits) {
  uint32_t r = 0;
  for (unsigned i = 0; i < bits; ++i) r |= ((v >> i) & 1u) << (bits - 1 - i);
  return r;
}

// Each `unit`-bit group of the low `bits` bits of v reversed in place.
uint32_t reverse_units(uint32_t v, unsigned bits, unsigned unit) {
  uint32_t r = 0;
  for (unsigned at = 0; at < bits; at += unit) r |= reverse(v >> at, unit) << at;
  return r;
}

}  // namespace

Crc::Crc(FirmwareErrors& errors, const Rcc& rcc) : Device("CRC", CRC_BASE, errors), rcc_(rcc) {
  reset();
}

void Crc::reset() {
  crc_ = kInitReset;
  idr_ = 0;
  cr_ = 0;
  init_ = kInitReset;
  pol_ = kPolReset;
}

bool Crc::clocked(bool write, uint32_t offset) {
  if (rcc_.c1_ahb4enr() & RCC_AHB4ENR_CRCEN) return true;
  error(format("%s CRC at 0x%08X while RCC_C1_AHB4ENR.CRCEN is clear",
               write ? "write to" : "read of", base() + offset));
  return false;
}

unsigned Crc::poly_bits() const {
  static constexpr unsigned kBits[] = {32, 16, 8, 7};
  return kBits[(cr_ & CRC_CR_POLYSIZE_Msk) >> CRC_CR_POLYSIZE_Pos];
}

uint32_t Crc::poly_mask() const {
  return poly_bits() == 32 ? 0xFFFFFFFF : (1u << poly_bits()) - 1;
}

void Crc::feed(uint32_t data, unsigned bits) {
  static constexpr unsigned kUnit[] = {0, 8, 16, 32};
  const unsigned unit = kUnit[(cr_ & CRC_CR_REV_IN_Msk) >> CRC_CR_REV_IN_Pos];
  if (unit > bits) {
    unimplemented(format("a %u-bit write to CRC_DR with REV_IN reversing by %u bits", bits, unit));
    return;
  }
  if (unit != 0) data = reverse_units(data, bits, unit);
  const unsigned n = poly_bits();
  const uint32_t mask = poly_mask();
  for (unsigned i = bits; i-- > 0;) {
    const bool top = (((crc_ >> (n - 1)) ^ (data >> i)) & 1u) != 0;
    crc_ = (crc_ << 1) & mask;
    if (top) crc_ ^= pol_ & mask;
  }
}

void Crc::write_cr(uint32_t value) {
  cr_ = value & CR_WRITABLE;
  if (value & CRC_CR_RESET) crc_ = init_ & poly_mask();
}

std::optional<uint32_t> Crc::value(uint32_t offset) const {
  switch (offset) {
    case DR: {
      const uint32_t crc = crc_ & poly_mask();
      return (cr_ & CRC_CR_REV_OUT) ? reverse(crc, poly_bits()) : crc;
    }
    case IDR:
      return idr_;
    case CR:
      return cr_;
    case INIT:
      return init_;
    case POL:
      return pol_;
    default:
      return std::nullopt;
  }
}

uint32_t Crc::read(uint32_t offset) {
  if (!clocked(false, offset)) return 0;
  return Device::read(offset);
}

void Crc::write(uint32_t offset, uint32_t value) {
  if (!clocked(true, offset)) return;
  switch (offset) {
    case DR:
      feed(value, 32);
      break;
    case IDR:
      idr_ = value;
      break;
    case CR:
      write_cr(value);
      break;
    case INIT:
      init_ = value;
      crc_ = init_ & poly_mask();
      break;
    case POL:
      if ((value & 1u) == 0)
        error(format("CRC_POL 0x%08X: an even polynomial is not supported", value));
      pol_ = value;
      break;
    default:
      unknown_offset(true, offset);
  }
}

bool Crc::write_narrow(uint32_t offset, unsigned bytes, uint32_t value) {
  if (offset != DR) return false;
  if (clocked(true, offset)) feed(value, 8 * bytes);
  return true;
}

bool Crc::poke(uint32_t offset, uint32_t value) {
  switch (offset) {
    case DR:
      crc_ = value;
      return true;
    case IDR:
      idr_ = value;
      return true;
    case CR:
      cr_ = value & CR_WRITABLE;
      return true;
    case INIT:
      init_ = value;
      return true;
    case POL:
      pol_ = value;
      return true;
    default:
      return false;
  }
}

}  // namespace sim
