// The two styles of a board's report on a console, over what they share: the console, the
// board's place on it and the running phase's progress.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "output.h"

namespace h7load {

class ConsoleReport : public Report {
 public:
  ConsoleReport(Console& console, size_t board) : console_(console), board_(board) {}

  void start(Phase phase, uint64_t total) override;
  void update(uint64_t done) override;
  void finish() override;

 protected:
  using clock = std::chrono::steady_clock;

  const std::string& port() const { return console_.port(board_); }
  const char* phase() const { return util::name_of(phase_names, phase_); }
  // Seconds since the phase started.
  double elapsed() const;
  // How the phase's start and progress are shown.
  virtual void started() = 0;
  virtual void progressed(clock::time_point now) = 0;
  // How the end of a phase that took `seconds` is shown (not under --quiet).
  virtual void ended(double seconds) = 0;

  Console& console_;
  size_t board_;
  Phase phase_ = Phase::checksum;
  bool in_phase_ = false;  // between a phase's start and its finish
  uint64_t total_ = 0, done_ = 0;
  clock::time_point started_, shown_;
};

std::unique_ptr<Report> text_report(Console& console, size_t board);
std::unique_ptr<Report> json_report(Console& console, size_t board);

}  // namespace h7load
