// IWDG1 as the model implements it.
//
// - KR takes keys in its low 16 bits: 0xCCCC starts a stopped watchdog, 0xAAAA reloads the
//   running one's counter from RLR, 0x5555 opens PR, RLR and WINR to writes; any other key closes
//   them again (so do 0xAAAA and 0xCCCC). Writes to them while closed are ignored, as on the chip.
// - Once started it runs until a reset. The counter counts down from RLR (12 bits, reset 0xFFF)
//   at 32 kHz / (4 << PR), at most / 256, and the reset comes one period after it reaches 0:
//   RLR + 1 periods after the last reload, the timeout the datasheet gives. PR and RLR as
//   written take effect at the next reload.
// - SR reads 0: the model's register updates are immediate. Writing WINR also reloads the
//   counter; a window below 0xFFF (the window option) is not modelled and is reported.
#include "sim/iwdg.h"

#include <algorithm>

#include "hw/regs.h"

namespace sim {

namespace {

constexpr uint32_t KEY_START = 0xCCCC;
constexpr uint32_t KEY_RELOAD = 0xAAAA;
constexpr uint32_t KEY_UNLOCK = 0x5555;
constexpr uint32_t KEY_MASK = 0xFFFF;
constexpr uint32_t PR_MASK = 0x7;
constexpr uint32_t RL_MASK = 0xFFF;

constexpr uint64_t kLsiPeriodNs = 31'250;  // 32 kHz
constexpr uint32_t kMaxDivider = 256;      // PR 6 and 7 both divide by 256

}  // namespace

Iwdg::Iwdg(FirmwareErrors& errors) : Device("IWDG1", IWDG1_BASE, errors) {
  reset();
}

void Iwdg::reset() {
  pr_ = 0;
  rlr_ = RL_MASK;
  winr_ = RL_MASK;
  unlocked_ = false;
  expiry_ns_.reset();
  expired_ = false;
}

void Iwdg::reload() {
  const uint64_t divider = std::min(4u << pr_, kMaxDivider);
  expiry_ns_ = now_ns_ + (uint64_t{rlr_} + 1) * divider * kLsiPeriodNs;
}

void Iwdg::set_time(uint64_t now_ns) {
  if (now_ns > now_ns_) now_ns_ = now_ns;
  if (expiry_ns_ && *expiry_ns_ <= now_ns_) expired_ = true;
}

std::optional<uint64_t> Iwdg::next_change_ns() const {
  if (expired_) return std::nullopt;
  return expiry_ns_;
}

std::optional<uint32_t> Iwdg::value(uint32_t offset) const {
  switch (offset) {
    case IWDG_KR:
    case IWDG_SR:
      return 0;
    case IWDG_PR:
      return pr_;
    case IWDG_RLR:
      return rlr_;
    case IWDG_WINR:
      return winr_;
    default:
      return std::nullopt;
  }
}

void Iwdg::write(uint32_t offset, uint32_t value) {
  switch (offset) {
    case IWDG_KR: {
      const uint32_t key = value & KEY_MASK;
      unlocked_ = key == KEY_UNLOCK;
      if (expired_) break;
      if (key == KEY_START ? !expiry_ns_ : key == KEY_RELOAD && expiry_ns_) reload();
      break;
    }
    case IWDG_PR:
      if (unlocked_) pr_ = value & PR_MASK;
      break;
    case IWDG_RLR:
      if (unlocked_) rlr_ = value & RL_MASK;
      break;
    case IWDG_WINR:
      if (!unlocked_) break;
      winr_ = value & RL_MASK;
      if (winr_ != RL_MASK) unimplemented(format("IWDG1_WINR 0x%03X (window option)", winr_));
      if (expiry_ns_ && !expired_) reload();
      break;
    case IWDG_SR:
      read_only("SR", offset);
      break;
    default:
      unknown_offset(true, offset);
  }
}

bool Iwdg::poke(uint32_t offset, uint32_t value) {
  switch (offset) {
    case IWDG_PR:
      pr_ = value & PR_MASK;
      return true;
    case IWDG_RLR:
      rlr_ = value & RL_MASK;
      return true;
    case IWDG_WINR:
      winr_ = value & RL_MASK;
      return true;
    default:
      return false;
  }
}

}  // namespace sim
