// The commands of h7load on one board: each syncs and identifies the board first, does its
// work in phases that report their progress and findings to the board's Report, ends with a
// result there, and throws Failure otherwise.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "client.h"
#include "image.h"
#include "output.h"
#include "port.h"

namespace h7load {

inline constexpr uint32_t protocol_revision = 5;
inline constexpr uint32_t default_board_type = 1070;
inline constexpr uint32_t default_baud = 2'000'000;

struct Settings {
  uint32_t baud = default_baud;
  std::optional<uint32_t> fast_baud;
  double timeout_s = 1.0;  // a quick reply's limit; the others scale with it
  double wait_s = 0;       // how long the sync goes on trying beyond its attempts
  uint32_t board_type = default_board_type;
  // Sent first, to an application that answers them by restarting into the bootloader.
  std::vector<uint8_t> enter;
};

// Whether the board takes `baud`: 9600 or more, and its 100 MHz UART clock divided by an
// integer of 16 or more, rounded to the nearest. At other rates it keeps its old one.
bool board_can_run_at(uint32_t baud);

// A board on its port, synced and identified: protocol revision and board type checked, the
// host established, and the line at the fast rate when one was asked for and works.
class Session {
 public:
  Session(std::unique_ptr<Port> port, const Settings& settings, Report& out);

  Client& client() { return client_; }
  Report& out() { return out_; }
  const std::string& port() const { return port_->name(); }
  uint32_t area_size() const { return area_size_; }
  // The board's chip, read in the identification.
  const ChipIdentity& chip() const { return chip_; }
  const Limits& limits() const { return limits_; }

 private:
  // Syncs and identifies; syncs again, after a settled line, when the identification's answer
  // is out of step, up to establish_rounds times. Returns the round trip of the sync.
  std::chrono::microseconds establish(uint32_t expected_board_type);
  void identify(uint32_t expected_board_type);
  static constexpr int establish_rounds = 3;
  void switch_baud(uint32_t from, uint32_t to);

  std::unique_ptr<Port> port_;
  Limits limits_;
  Client client_;
  Report& out_;
  uint32_t area_size_ = 0;
  ChipIdentity chip_{};
};

struct FlashRequest {
  const Image& image;
  bool reboot = true;
  Verify verify = Verify::crc;
  bool force = false;  // flash even when the board holds the image already
  unsigned window = max_window;
};

void run_info(Session& session);
void run_flash(Session& session, const FlashRequest& request);
void run_verify(Session& session, const Image& image);
// Reads [offset, offset + length) of the area (length: to the end) into `file` ("-": standard
// output). The board reads from offset 0 only: the bytes before `offset` are read and dropped.
void run_read(Session& session, const std::filesystem::path& file, uint32_t offset,
              std::optional<uint32_t> length);
// Throws Failure (Exit::usage) when `file` cannot be written, so that a read that would be lost
// is refused before the board is reached.
void check_can_write(const std::filesystem::path& file);
void run_erase(Session& session);
void run_reboot(Session& session);

}  // namespace h7load
