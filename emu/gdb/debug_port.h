// A debug probe's view of the emulated board: the CPU's registers, memory as the bus shows it,
// flash programming, breakpoints, watchpoints and single steps. The CPU emulator's code and
// memory hooks it needs are on the CPU only while something is set; with nothing set the board
// runs as it does without a debugger.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "emu/board.h"

namespace emu::gdb {

// Z2, Z3 and Z4.
enum class Watch { write = 2, read = 3, access = 4 };

// Why the debugger's last stop (Stop::debug) came.
struct DebugStop {
  enum class Why { breakpoint, hardware_breakpoint, watchpoint, step } why;
  Watch watch = Watch::access;  // a watchpoint: which one, and the address it saw
  uint32_t data_address = 0;
};

class DebugPort {
 public:
  explicit DebugPort(Board& board);
  ~DebugPort();
  DebugPort(const DebugPort&) = delete;
  DebugPort& operator=(const DebugPort&) = delete;

  // By the numbering of target_description.h (64 bits for d0 to d15).
  uint64_t read_register(unsigned n) const;
  void write_register(unsigned n, uint64_t value);

  // Reads from addr until out is full or an address without memory or register: the bytes read.
  // RAM and flash as the bus holds them (the L1 caches are not looked at), peripherals and the
  // system control space through the chip model's values, without a read's side effects.
  size_t read_memory(uint32_t addr, std::span<uint8_t> out);
  // RAM, and peripheral registers in whole aligned words; false for anything else (flash is
  // written with the flash calls below) and then nothing is written.
  bool write_memory(uint32_t addr, std::span<const uint8_t> bytes);

  // A probe's flash loader: the sectors in [addr, addr + length) erased at once (false unless
  // both ends lie on sector boundaries in the array); bytes gathered into flash words, which
  // flash_done() programs (false when a word was not erased; the others are programmed).
  bool flash_erase(uint32_t addr, uint32_t length);
  bool flash_write(uint32_t addr, std::span<const uint8_t> bytes);
  bool flash_done();

  // Breakpoints stop the CPU before the instruction at addr runs; neither kind changes memory.
  // One the CPU resumes on does not stop it until the run after (see after_run).
  void insert_breakpoint(uint32_t addr, bool hardware);
  void remove_breakpoint(uint32_t addr, bool hardware);
  // Watchpoints on RAM stop at the access, the accessing instruction not yet complete; reads of
  // flash likewise. Writes to flash go through the flash controller, and a write watchpoint on
  // flash stops once the array under it has changed (see changed_flash_watch).
  bool insert_watchpoint(Watch kind, uint32_t addr, uint32_t length);
  void remove_watchpoint(Watch kind, uint32_t addr, uint32_t length);
  void clear();  // every breakpoint and watchpoint

  // The next run stops after one instruction (or at the first instruction of an exception
  // taken before it).
  void step();
  void cancel_step();
  // Before the CPU runs again after a halt: a breakpoint at the PC does not stop it at once, and
  // in real time the clock goes on from here (a halt stops virtual time).
  void resume();
  // The fault status registers as the CPU holds them (SCB_CFSR, SCB_HFSR).
  struct FaultStatus {
    uint32_t cfsr, hfsr;
  };
  FaultStatus fault_status() const;

  // What the last Stop::debug was.
  std::optional<DebugStop> take_stop();
  // After a run that did not stop for the debugger: a breakpoint the CPU resumed on is armed
  // again, and a write or access watchpoint on flash whose bytes have changed since it was set or
  // last reported is a stop (the bytes are taken as seen).
  std::optional<DebugStop> after_run();
  // Whether after_run() has anything to do.
  bool watching_after_runs() const { return skip_ || flash_watches_ > 0; }

 private:
  struct Watchpoint {
    Watch kind;
    uint32_t addr, length;
    std::vector<uint8_t> seen;  // flash: the bytes last seen
    bool operator==(const Watchpoint& o) const {
      return kind == o.kind && addr == o.addr && length == o.length;
    }
  };
  struct Hooks;

  void install();  // the CPU's hooks for what is set now
  void hit(DebugStop why);
  std::vector<uint8_t> flash_bytes(uint32_t addr, uint32_t length) const;

  Board::Impl& impl_;
  std::set<uint32_t> breakpoints_, hardware_breakpoints_;
  std::vector<Watchpoint> watchpoints_;
  std::map<uint32_t, std::array<uint8_t, 32>> flash_words_;  // flash_write's, by address
  unsigned flash_watches_ = 0;  // watchpoints whose flash bytes after_run() compares
  bool stepping_ = false;
  std::optional<uint32_t> step_from_;  // the step's instruction, until it has been let run
  std::optional<uint32_t> skip_;       // a breakpoint the resumed CPU starts on, left out
  std::optional<DebugStop> stop_;
  std::unique_ptr<Hooks> hooks_;
};

}  // namespace emu::gdb
