// Busy-wait detection over register reads.
#include "emu/wait_detect.h"

namespace emu {

namespace {

// A peripheral register read this often with the same value, each read within POLL_GAP_INSNS
// of the last and no register written in between, is a busy-wait: time skips to the next change.
constexpr unsigned POLL_REPEATS = 8;
constexpr uint64_t POLL_GAP_INSNS = 64;

}  // namespace

bool WaitDetector::note_read(uint32_t word, uint32_t value, bool in_handler, uint64_t entry) {
  const uint64_t now = in_handler ? insns_ : insns_ - handler_insns_;
  PollTrack* slot = &polls_[0];
  for (PollTrack& p : polls_) {
    if (p.addr == word) {
      slot = &p;
      break;
    }
    if (p.last_insns < slot->last_insns) slot = &p;
  }
  bool waiting = false;
  if (slot->addr == word && slot->value == value && slot->in_handler == in_handler &&
      (!in_handler || slot->entry == entry) && now - slot->last <= POLL_GAP_INSNS) {
    if (++slot->repeats >= POLL_REPEATS) {
      for (PollTrack& p : polls_) p.repeats = 0;
      // A wait that an interrupt broke into is taken up again after two more looks at the
      // register: one for the loop to see what the handler changed, one to be sure.
      slot->repeats = POLL_REPEATS - 2;
      poll_seen = true;
      waiting = true;
    }
  } else {
    *slot = PollTrack{word, value, 0, now, insns_, in_handler, entry};
  }
  slot->last = now;
  slot->last_insns = insns_;
  return waiting;
}

void WaitDetector::note_write(bool in_handler, uint64_t entry) {
  for (PollTrack& p : polls_) {
    if (p.in_handler == in_handler && (!in_handler || p.entry == entry)) p.repeats = 0;
  }
}

}  // namespace emu
