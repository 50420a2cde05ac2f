// How the emulator tells that the CPU waits for nothing but time: a branch to itself (a spin),
// or a busy-wait that reads one register over and over with the same value, perhaps between
// reads of others (a timer for a time limit), and writes none. The run then skips to the next
// change.
#pragma once

#include <array>
#include <cstdint>

namespace emu {

class WaitDetector {
 public:
  // A fresh CPU: nothing followed.
  void reset() { polls_ = {}; }

  // A block of `insns` instructions ran, in a handler or not. Instructions run in handler mode
  // do not count against a busy-wait in thread mode: those of interrupts taken in between.
  void count(uint64_t insns, bool in_handler) {
    insns_ += insns;
    if (in_handler) handler_insns_ += insns;
  }

  // The CPU read `value` from register `word` (in a handler, within activation `entry`, the
  // count of exceptions entered so far). True when this read makes it a busy-wait: the slice is
  // to end so that time can skip.
  bool note_read(uint32_t word, uint32_t value, bool in_handler, uint64_t entry);
  // The CPU wrote a register (in a handler, within activation `entry`). Code that changes the
  // machine between its reads does more than wait for time: the reads made before it in the same
  // mode and activation no longer count towards a busy-wait.
  void note_write(bool in_handler, uint64_t entry);

  // Found in the last slice, taken back by the run loop.
  bool spin_seen = false;
  bool poll_seen = false;

 private:
  // The last few registers read are followed separately.
  struct PollTrack {
    uint32_t addr, value, repeats;
    uint64_t last;        // when it was last read, in instructions of its own mode
    uint64_t last_insns;  // the same in all instructions, for the least recently read
    bool in_handler;
    uint64_t entry;  // the activation it was first read in
  };
  std::array<PollTrack, 8> polls_{};
  uint64_t insns_ = 0, handler_insns_ = 0;
};

}  // namespace emu
