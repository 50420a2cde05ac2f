/*
 * Serves a register block from a table of RegisterInfo and a parallel vector of current values. An
 * access first turns its offset into a table index, and the kind found there decides what is read,
 * stored or reported. The table is kept as a span, so it must outlive the object.
 */
#include "sim/register_file.h"

namespace sim {

RegisterFile::RegisterFile(std::string name, uint32_t base, FirmwareErrors& errors,
                           std::span<const RegisterInfo> registers)
    : Device(std::move(name), base, errors), registers_(registers), values_(registers.size()) {
  reset();
}

void RegisterFile::reset() {
  for (size_t i = 0; i < registers_.size(); ++i) values_[i] = registers_[i].reset;
}

std::optional<size_t> RegisterFile::index_of(uint32_t offset) const {
  for (size_t i = 0; i < registers_.size(); ++i) {
    if (registers_[i].offset == offset) return i;
  }
  return std::nullopt;
}

std::optional<uint32_t> RegisterFile::value(uint32_t offset) const {
  const auto i = index_of(offset);
  if (!i) return std::nullopt;
  // A write-only register still stores what is written, but reads give 0.
  return registers_[*i].kind == RegisterInfo::Kind::wo ? 0 : values_[*i];
}

void RegisterFile::write(uint32_t offset, uint32_t value) {
  const auto i = index_of(offset);
  if (!i) {
    unknown_offset(true, offset);
    return;
  }
  switch (registers_[*i].kind) {
    case RegisterInfo::Kind::rw:
    case RegisterInfo::Kind::wo:
      values_[*i] = value;
      break;
    case RegisterInfo::Kind::ro:
      read_only(registers_[*i].name, offset);
      break;
    case RegisterInfo::Kind::rc_w0:
      // With 0b11 stored, writing 0b01 leaves 0b01; a write can't raise a clear flag.
      values_[*i] &= value;
      break;
    case RegisterInfo::Kind::rc_w1:
      values_[*i] &= ~value;
      break;
  }
}

// Bypasses the access kind, so read-only registers and flags can take any value.
bool RegisterFile::poke(uint32_t offset, uint32_t value) {
  const auto i = index_of(offset);
  if (!i || registers_[*i].kind == RegisterInfo::Kind::wo) return false;
  values_[*i] = value;
  return true;
}

}  // namespace sim
