/*
 * Gives firmware three identifier words at offsets 0x0, 0x4 and 0x8 that it can read but not
 * change: a write is only reported, while poke() replaces a word from outside.
 */
#include "sim/uid.h"

namespace sim {

namespace {

enum : uint32_t {
  UID0 = 0x0,
  UID1 = 0x4,
  UID2 = 0x8,
};

constexpr const char* kNames[] = {"W0", "W1", "W2"};

}  // namespace

Uid::Uid(FirmwareErrors& errors) : Device("UID", 0x1FF1E800, errors) {}

void Uid::reset() {}

std::optional<uint32_t> Uid::value(uint32_t offset) const {
  switch (offset) {
    case UID0:
    case UID1:
    case UID2:
      // The cases match whole offsets only, so the index stays within 0 to 2: 0x8 gives words_[2].
      return words_[offset / 4];
    default:
      return std::nullopt;
  }
}

void Uid::write(uint32_t offset, uint32_t) {
  switch (offset) {
    case UID0:
    case UID1:
    case UID2:
      read_only(kNames[offset / 4], offset);
      break;
    default:
      unknown_offset(true, offset);
  }
}

bool Uid::poke(uint32_t offset, uint32_t value) {
  switch (offset) {
    case UID0:
    case UID1:
    case UID2:
      words_[offset / 4] = value;
      return true;
    default:
      return false;
  }
}

}  // namespace sim
