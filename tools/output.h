// What h7load shows while it works: a progress line per board on a terminal, plain lines in a
// log, or one JSON object per line for scripts. Safe to use from one thread per board.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "failure.h"
#include "json.h"

namespace h7load {

enum class Style { terminal, plain, json };

class Console {
 public:
  Console(Style style, bool quiet, std::ostream& out, std::ostream& err)
      : style_(style), quiet_(quiet), out_(out), err_(err) {}

  Style style() const { return style_; }
  bool quiet() const { return quiet_; }

  // One board per port, in this order; each gets its own progress line.
  void set_boards(std::vector<std::string> ports);
  // Draws board `b`'s progress line (terminal only).
  void draw(size_t b, std::string line);
  // A line of text for board `b` above the progress lines, led by the port's name when there
  // are several boards and the text does not name it already (`names_port`).
  void line(size_t b, const std::string& text, bool names_port = false);
  void json(const JsonObject& object);
  // A failure: text on the error stream, or a JSON result line. `port` is empty for a failure
  // before any board was reached (arguments, image).
  void error(const Failure& failure, const std::string& port = {});
  // Clears board `b`'s progress line (its work is over).
  void clear(size_t b);
  // After several boards: how many ended well ("2 of 3 boards ok"), or a summary object.
  void summary(const std::vector<Exit>& results, Exit worst);

  const std::string& port(size_t b) const { return ports_[b]; }

 private:
  void redraw_locked();
  void erase_block_locked();

  Style style_;
  bool quiet_;
  std::ostream& out_;
  std::ostream& err_;
  std::mutex lock_;
  std::vector<std::string> ports_;
  std::vector<std::string> bars_;
  size_t drawn_ = 0;  // progress lines on the screen below the text
};

// The progress of one board's phases (erase, program, verify, read), shown through a Console.
class BoardOutput {
 public:
  BoardOutput(Console& console, size_t board) : console_(console), board_(board) {}

  const std::string& port() const { return console_.port(board_); }

  // A phase of `total` bytes (0: a wait whose length the board does not report).
  void start(const std::string& phase, uint64_t total);
  void update(uint64_t done);
  // Ends the phase; returns its duration in seconds.
  double finish();

  void note(const std::string& text);
  void warning(const std::string& text);
  // Starts the JSON form of the final result, with event, port, status and exit filled in.
  JsonObject result_object() const;
  // The board's final result: `text` in text mode (shown under --quiet only when it is the
  // data the command asked for, which is headed by the port's name), `object` in JSON mode.
  void result(const std::string& text, const JsonObject& object, bool requested_data = false);

 private:
  double elapsed() const;
  std::string bar(uint64_t done) const;

  Console& console_;
  size_t board_;
  std::string phase_;
  uint64_t total_ = 0, done_ = 0;
  int plain_step_ = 0;
  std::chrono::steady_clock::time_point started_, shown_;
};

}  // namespace h7load
