// What h7load shows while it works: a progress line per board on a terminal, plain lines in a
// log, or one JSON object per line for scripts. Safe to use from one thread per board.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "failure.h"
#include "image.h"
#include "port.h"
#include "report.h"

namespace h7load {

enum class Style { terminal, plain, json };

// How one board's command ended: its exit status, and the failure's code unless it succeeded.
struct BoardResult {
  Exit exit = Exit::done;
  std::optional<ErrorCode> code;
};

// A port as a line of text: name, USB vendor:product, serial number and description.
std::string describe_port(const PortInfo& port);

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
  // A command's result (or the summary): `object` with the seconds since the console was made
  // (h7load's start) and h7load's version.
  void result(JsonObject object);
  // The command being run, which JSON error results name; unset before it is known.
  void set_command(std::string command);
  // A failure: text on the error stream, or a JSON result line with the command and what else
  // is `known`. `port` is empty for a failure before any board was reached (arguments, image).
  void error(const Failure& failure, const std::string& port = {}, const JsonObject& known = {});
  // Clears board `b`'s progress line (its work is over).
  void clear(size_t b);
  // After several boards: how many ended well ("2 of 3 boards ok"), or a summary object.
  void summary(const std::vector<BoardResult>& results, Exit worst);
  // The serial ports present, a line or an object each, then (JSON) a result object.
  void port_list(const std::vector<PortInfo>& ports);
  // The one USB serial port present, taken since no port was given (text only, not --quiet).
  void using_port(const PortInfo& port);
  // A refusal overridden by --force, before any board is reached (text only).
  void forced(const std::string& what);
  // What `image image` (read from `file`) holds, as the board will see it: the CRC its checksum
  // will give over an area of `area_size` bytes, and why the bootloader would not start it
  // (`problems`, empty when it would). Text, or a JSON result that is an error when there are
  // problems.
  void image_details(const std::string& file, const Image& image, uint32_t area_size,
                     const std::vector<std::string>& problems);

  const std::string& port(size_t b) const { return ports_[b]; }

 private:
  void redraw_locked();
  void erase_block_locked();

  Style style_;
  bool quiet_;
  std::ostream& out_;
  std::ostream& err_;
  std::mutex lock_;
  std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();
  std::string command_;
  std::vector<std::string> ports_;
  std::vector<std::string> bars_;
  size_t drawn_ = 0;  // progress lines on the screen below the text
};

// One board's report on a console, in the console's style: text (a progress line on a terminal,
// plain lines in a log) or JSON lines.
class BoardOutput {
 public:
  BoardOutput(Console& console, size_t board);

  Report& report() { return *report_; }

 private:
  std::unique_ptr<Report> report_;
};

}  // namespace h7load
