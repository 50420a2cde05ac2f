/*
 * Two registers kept in plain fields. A firmware write changes only the freeze register and is
 * otherwise recorded as an error; poke() reports nothing and can set both.
 */
#include "sim/dbgmcu.h"

namespace sim {

namespace {

enum : uint32_t {
  IDC = 0x00,
  APB1LFZ1 = 0x3C,
};

}  // namespace

Dbgmcu::Dbgmcu(FirmwareErrors& errors) : Device("DBGMCU", 0x5C001000, errors) {}

void Dbgmcu::reset() {
  apb1lfz1_ = 0;
}

std::optional<uint32_t> Dbgmcu::value(uint32_t offset) const {
  switch (offset) {
    case IDC:
      return idc_;
    case APB1LFZ1:
      return apb1lfz1_;
    default:
      return std::nullopt;
  }
}

void Dbgmcu::write(uint32_t offset, uint32_t value) {
  switch (offset) {
    case IDC:
      read_only("IDC", offset);
      break;
    case APB1LFZ1:
      apb1lfz1_ = value;
      break;
    default:
      unknown_offset(true, offset);
  }
}

bool Dbgmcu::poke(uint32_t offset, uint32_t value) {
  switch (offset) {
    case IDC:
      // Unlike write(), this replaces the identity code, and reset() then leaves the new one in
      // place.
      idc_ = value;
      return true;
    case APB1LFZ1:
      apb1lfz1_ = value;
      return true;
    default:
      return false;
  }
}

}  // namespace sim
