// h7load's report on one board, kept for the Python module: the command's result as it comes,
// the messages in order, and each phase's progress handed to a callback.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "report.h"

namespace h7load::python {

class CollectingReport final : public Report {
 public:
  // phase, bytes done, bytes in the phase (0: a wait whose length the board does not report).
  using Progress = std::function<void(const std::string&, uint64_t, uint64_t)>;

  explicit CollectingReport(Progress progress) : progress_(std::move(progress)) {}

  void start(Phase phase, uint64_t total) override;
  void update(uint64_t done) override;
  void finish() override;

  void info(const BoardInfo& info) override { info_ = info; }
  void flashed(const Flashed& flashed) override { flashed_ = flashed; }
  void verified(const Verified& verified) override { verified_ = verified; }
  void read(const ReadDone& read) override { read_ = read; }
  void erased() override {}
  void rebooted(const Rebooted& rebooted) override { rebooted_ = rebooted; }
  // The dicts of info and flash carry the chip the session read; a failure is raised as
  // h7load.Error.
  void identified(const ChipIdentity& chip) override { chip_ = chip; }
  void failed(const Failure&) override {}

  // (level, text): "info" or "warning".
  const std::vector<std::pair<std::string, std::string>>& messages() const { return messages_; }
  // The board's chip once the session has read it; nullopt before.
  const std::optional<ChipIdentity>& chip() const { return chip_; }
  // Seconds since the report was made (the call's start).
  double elapsed_s() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  }
  const std::optional<BoardInfo>& info() const { return info_; }
  const std::optional<Flashed>& flashed() const { return flashed_; }
  const std::optional<Verified>& verified() const { return verified_; }
  const std::optional<ReadDone>& read() const { return read_; }
  const std::optional<Rebooted>& rebooted() const { return rebooted_; }

 protected:
  void note(const std::string& text) override { messages_.emplace_back("info", text); }
  void warning(const std::string& text) override { messages_.emplace_back("warning", text); }

 private:
  Progress progress_;
  std::string phase_;
  uint64_t total_ = 0;
  std::vector<std::pair<std::string, std::string>> messages_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::optional<ChipIdentity> chip_;
  std::optional<BoardInfo> info_;
  std::optional<Flashed> flashed_;
  std::optional<Verified> verified_;
  std::optional<ReadDone> read_;
  std::optional<Rebooted> rebooted_;
};

}  // namespace h7load::python
