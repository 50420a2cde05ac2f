// h7emu's GDB remote server: a TCP port on 127.0.0.1, the protocol's framing and
// acknowledgements, and one debugger's session with the board at a time.
//
// The run loop asks it before every run whether the board may run (halted()), hands it every
// run's result (stopped()), and lets it serve the port (poll()). While halted the board does
// not run, so its virtual time stands.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "emu/board.h"
#include "emu/gdb/packet.h"
#include "emu/gdb/session.h"
#include "emu/gdb/tcp_port.h"

namespace emu::gdb {

class Server {
 public:
  // Listens on 127.0.0.1:port (0: a free port). wait: the CPU stays halted (at its reset
  // vector, before power-on has run a single instruction) until a debugger resumes it.
  Server(Board& board, uint16_t port, bool wait);

  uint16_t port() const { return tcp_.port(); }
  // "tcp:127.0.0.1:PORT", for the start-up line.
  std::string name() const;

  // Serves the port for at most `wait`: a connection (which halts the CPU), packets, the
  // interrupt byte, the end of the connection (which lets the CPU run). While the CPU runs the
  // port is looked at once every POLL_GAP of real time (a call without a wait sooner does
  // nothing): an interrupt is seen that soon, and a busy board does not pay for a system call
  // between every two of its runs.
  void poll(std::chrono::milliseconds wait);
  static constexpr std::chrono::milliseconds POLL_GAP{10};
  bool halted() const { return session_.halted(); }
  // The debugger asked to end the run (k).
  bool killed() const { return session_.killed(); }
  // A run's result; true when it stopped for the debugger (the CPU is halted then, and a fault
  // does not end the run).
  bool stopped(const RunResult& r);

 private:
  void send(const std::string& payload);

  TcpPort tcp_;
  std::chrono::steady_clock::time_point last_poll_{};
  Decoder decoder_;
  Session session_;
};

}  // namespace emu::gdb
