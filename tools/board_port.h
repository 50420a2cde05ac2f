// A port on the UART7 of a board emulated in this process, on the board's virtual clock: every
// wait of the client runs the board instead, so a whole session is deterministic and costs only
// what the board executes. The board must run on the fast clock (emu::Speed::fast).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "emu/board.h"
#include "port.h"

namespace h7load {

class BoardPort final : public Port {
 public:
  // Takes the board's UART7 sink.
  explicit BoardPort(emu::Board& board);

  void write(std::span<const uint8_t> bytes) override;
  // Runs the board until input is there or `limit` of virtual time has passed.
  size_t read(std::span<uint8_t> buffer, std::chrono::milliseconds limit) override;
  // The board's UART follows the rate its firmware sets: this end has nothing to switch.
  void set_baud(uint32_t) override {}
  std::chrono::steady_clock::time_point now() const override;
  void pause(std::chrono::milliseconds duration) override;

  // The line between host and board: every write passes through it as one frame, which it may
  // shorten or change. Without one the line is perfect.
  using Line = std::function<void(std::vector<uint8_t>& frame)>;
  void set_line(Line line) { line_ = std::move(line); }

  // Runs the board for `limit` of virtual time, or until it hands off, faults or loses power.
  emu::RunResult run_for(std::chrono::nanoseconds limit);
  // Runs the board until `done()` holds or `limit` of virtual time has passed; whether it holds.
  bool run_until(const std::function<bool()>& done, std::chrono::nanoseconds limit);

  // Everything received since the last write, read or not.
  std::span<const uint8_t> heard() const { return heard_; }
  // The first hand-off, fault or power loss since the last write, if any.
  std::optional<emu::Stop> stop() const { return stop_; }

 private:
  emu::RunResult run_to(uint64_t t_ns);

  emu::Board& board_;
  std::deque<uint8_t> unread_;
  std::vector<uint8_t> heard_;
  std::optional<emu::Stop> stop_;
  Line line_;
};

}  // namespace h7load
