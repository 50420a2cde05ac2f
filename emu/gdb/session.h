// One debugger's session with the board: the remote protocol's commands answered through the
// debug port, and run control (halted or running, what stopped the CPU).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emu/board.h"
#include "emu/gdb/debug_port.h"

namespace emu::gdb {

// Signal numbers of stop replies.
enum Signal : unsigned { SIG_INT = 2, SIG_ILL = 4, SIG_TRAP = 5, SIG_SEGV = 11 };

class Session {
 public:
  explicit Session(Board& board, bool halted);

  // The replies to one packet, in order ('O' console output first); none when the packet
  // resumed the CPU: its stop reply comes from stopped() or interrupt().
  std::vector<std::string> handle(std::string_view packet);

  // A debugger connects: the CPU halts as under a probe. It leaves: breakpoints and watchpoints
  // go and the CPU runs on.
  void attach();
  void detach();

  bool halted() const { return halted_; }
  bool killed() const { return killed_; }
  bool no_ack() const { return no_ack_; }

  // After a run while not halted: the stop reply when the run stopped for the debugger (a
  // breakpoint, watchpoint or step, a changed flash watchpoint, a fault the firmware does not
  // handle); the CPU is halted then. Console lines to show first are added to `console`.
  std::optional<std::string> stopped(const RunResult& r, std::vector<std::string>& console);
  // Whether stopped() has anything to look at after r: false, at no cost, for an ordinary run
  // with no breakpoint to arm again and no watchpoint on flash.
  bool may_stop(const RunResult& r) const {
    return r.stop == Stop::debug || r.stop == Stop::fault || port_.watching_after_runs();
  }
  // The interrupt byte: the CPU halts.
  std::string interrupt();

 private:
  std::string stop_reply() const;
  std::string read_memory(std::string_view args);
  std::string write_memory(std::string_view args, bool binary);
  std::string breakpoint(std::string_view packet);
  std::vector<std::string> monitor(std::string_view hex);
  std::vector<std::string> resume(char action, std::string_view addr);
  std::string query(std::string_view packet);
  std::string flash(std::string_view packet);
  unsigned fault_signal();

  Board& board_;
  DebugPort port_;
  bool halted_;
  bool killed_ = false;
  bool no_ack_ = false;
  unsigned signal_ = SIG_TRAP;
  std::optional<DebugStop> why_;
};

}  // namespace emu::gdb
