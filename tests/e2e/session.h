// The emulated board in-process on its virtual clock, with h7load's client on its UART7 through
// a board port: each step of an update as h7load takes it, told as the board's answer, and the
// board's events and output. Used by the end-to-end tests and the benchmarks; meant for
// Speed::fast boards.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "board_port.h"
#include "client.h"
#include "emu/board.h"

namespace e2e {

using namespace std::chrono_literals;

inline constexpr uint32_t FLASH_BASE = 0x08000000;
inline constexpr uint32_t APP_BASE = 0x08020000;
inline constexpr uint32_t AREA_SIZE = 0x1A0000;
inline constexpr size_t AREA_IN_FLASH = APP_BASE - FLASH_BASE;
inline constexpr size_t MAX_PROGRAM = h7load::wire::max_chunk;
inline constexpr std::string_view APP_BANNER = "h7boot example application: running\r\n";

// The checksum the bootloader reports for `image` in the firmware area (the tests' CRC oracle).
uint32_t area_crc(std::span<const uint8_t> image);

// A file of the target build (build/target/<name>); throws when it has not been built.
std::filesystem::path target_file(std::string_view name);
std::vector<uint8_t> read_file(const std::filesystem::path& path);
// Writes `image` into the firmware area of the chip's flash directly, the rest of the area
// erased, as if it had been installed earlier.
void install_image(sim::Chip& chip, std::span<const uint8_t> image);
// The firmware area as the chip's flash holds it.
std::span<const uint8_t> area(const sim::Chip& chip);
// `image` padded with 0xFF to the whole firmware area.
std::vector<uint8_t> padded(std::span<const uint8_t> image);
// A board on the fast virtual clock running the bootloader of the target build.
emu::Options board_options();

// A board reached a state the host cannot go on from (a refused step, no reply, a CRC that
// differs from the image's).
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How the board answered a step: ok, failed, invalid, garbled (bytes that are no reply) or
// none (nothing in time).
using Status = h7load::Client::Answer;
std::string_view name(Status s);

// h7load's limits with a single sync attempt: a step the board must answer at once is not
// given a second chance.
h7load::Limits one_sync();

class Session {
 public:
  // Takes the board's UART7 and event sinks.
  explicit Session(emu::Board& board, h7load::Limits limits = one_sync());
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Sends `bytes` as they stand and collects the reply: `data_len` bytes and the ok pair, or a
  // failed or invalid pair, within `limit`.
  Status transact(std::span<const uint8_t> bytes, size_t data_len, std::chrono::milliseconds limit);
  // Sends `bytes` without waiting for anything.
  void send(std::span<const uint8_t> bytes);
  void set_line(h7load::BoardPort::Line line) { port_.set_line(std::move(line)); }

  // h7load's sync: after a quiet line, and again after a longer quiet line for the attempts the
  // limits allow.
  Status sync();
  std::optional<uint32_t> info(uint8_t param);
  // Sync and device-information parameters 1, 2 and 4 with this board's values: the host is
  // then established. Throws ProtocolError otherwise.
  void identify();
  // Asks for `baud` (the ok pair comes at the old rate) and waits until the board runs at it.
  Status set_baud(uint32_t baud);
  Status erase(bool all = false);
  // One program command with `data` (a multiple of 4 bytes, at most 252).
  Status program(std::span<const uint8_t> data);
  // The image from offset 0 (padded with 0xFF to a multiple of 4) in commands of up to 252
  // bytes, `in_flight` of them unanswered at most; the first answer that is not ok.
  Status program_image(std::span<const uint8_t> image, unsigned in_flight = 1);
  std::optional<uint32_t> checksum();
  // The first `length` bytes of the area (a multiple of 4) read back in commands of up to 252
  // bytes, `in_flight` of them unanswered at most; nullopt at the first reply that is not the
  // data and the ok pair (h7load's one retry is not taken).
  std::optional<std::vector<uint8_t>> read_area(size_t length, unsigned in_flight = 1);
  Status reboot();
  // The whole update: identify, erase, program, checksum equal to the image's, reboot. Throws
  // ProtocolError naming the step that went wrong.
  void update(std::span<const uint8_t> image, unsigned in_flight = 1);

  // Runs the board for `limit` of virtual time, or until it hands off, faults or loses power.
  emu::RunResult run_for(std::chrono::nanoseconds limit) { return port_.run_for(limit); }
  // Runs until the bytes received since the last command contain `text`, or `limit` passes.
  bool wait_for_text(std::string_view text, std::chrono::nanoseconds limit);
  // Runs until the board resets (power-on, software or watchdog reset), or `limit` passes.
  bool wait_for_reset(std::chrono::nanoseconds limit);
  // Bytes received since the last command.
  std::string text() const;

  // The first hand-off, fault or power loss since the last command or run, if any.
  std::optional<emu::Stop> stop() const { return port_.stop(); }
  const std::vector<emu::Event>& events() const { return events_; }
  // The handoff events so far.
  std::vector<emu::Handoff> handoffs() const;
  // Fault and chip-error events so far, one line each.
  std::vector<std::string> errors() const;

 private:
  // The board's answer to the command `step` sends: ok when it returns, else the answer that
  // made h7load's client give up.
  template <class Step>
  Status answer_to(Step step);

  h7load::BoardPort port_;
  h7load::Client client_;
  std::vector<emu::Event> events_;
};

}  // namespace e2e
