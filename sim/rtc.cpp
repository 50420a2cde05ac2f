/*
 * Maps word offsets onto the backup register array through one index check that reads, writes and
 * pokes share. A path that stores a value then runs the change callback, even when the value stays
 * the same.
 */
#include "sim/rtc.h"

namespace sim {

namespace {

enum : uint32_t {
  BKP0R = 0x050,
  BKP31R = 0x0CC,
};

}  // namespace

Rtc::Rtc(FirmwareErrors& errors, const Pwr& pwr) : Device("RTC", 0x58004000, errors), pwr_(pwr) {}

void Rtc::reset() {}

void Rtc::reset_backup_domain() {
  bkp_.fill(0);
  changed();
}

std::optional<unsigned> Rtc::backup_index(uint32_t offset) {
  if (offset < BKP0R || offset > BKP31R || offset % 4 != 0) return std::nullopt;
  // BKP31R gives (0x0CC - 0x050) / 4 = 31, the last element.
  return (offset - BKP0R) / 4;
}

std::optional<uint32_t> Rtc::value(uint32_t offset) const {
  const auto i = backup_index(offset);
  if (!i) return std::nullopt;
  return bkp_[*i];
}

void Rtc::write(uint32_t offset, uint32_t value) {
  const auto i = backup_index(offset);
  if (!i) {
    unknown_offset(true, offset);
    return;
  }
  // Without backup-domain write access the chip ignores the write.
  if (!pwr_.backup_writable()) return;
  bkp_[*i] = value;
  changed();
}

// Unlike write(), this does not ask for backup-domain write access.
bool Rtc::poke(uint32_t offset, uint32_t value) {
  const auto i = backup_index(offset);
  if (!i) return false;
  bkp_[*i] = value;
  changed();
  return true;
}

}  // namespace sim
