// A small protocol client for the emulated board, in-process on its virtual clock: it sends a
// command on UART7 and runs the board until the reply has arrived or a virtual-time limit has
// passed. Used by the end-to-end tests and the benchmarks; meant for Speed::fast boards.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "emu/board.h"

namespace e2e {

using namespace std::chrono_literals;

inline constexpr uint32_t FLASH_BASE = 0x08000000;
inline constexpr uint32_t APP_BASE = 0x08020000;
inline constexpr uint32_t AREA_SIZE = 0x1A0000;
inline constexpr size_t AREA_IN_FLASH = APP_BASE - FLASH_BASE;
inline constexpr size_t MAX_PROGRAM = 252;
inline constexpr std::string_view APP_BANNER = "h7boot example application: running\r\n";

// Reflected CRC-32 (0xEDB88320), bits least significant first, no final XOR.
uint32_t crc32_small(std::span<const uint8_t> data, uint32_t crc = 0);
// The checksum the bootloader reports for `image` in the firmware area: the image padded with
// 0xFF to the whole area.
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

// A board reached a state the client cannot go on from (a refused step, no reply, a CRC that
// differs from the image's).
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Status { ok, failed, invalid, none };  // none: no reply, or bytes that are no reply
std::string_view name(Status s);

struct Reply {
  Status status;
  std::vector<uint8_t> data;  // the data before the ok pair; everything received for `none`
};

class Client {
 public:
  // Takes the board's UART7 and event sinks.
  explicit Client(emu::Board& board);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Drops what has been received, sends `bytes`, and runs the board until `data_len` bytes and
  // the ok pair, or a failed or invalid pair, have arrived, or `limit` of virtual time passes,
  // or the board stops (see stop()).
  Reply transact(std::span<const uint8_t> bytes, size_t data_len, std::chrono::nanoseconds limit);

  // Drops what has been received and sends `bytes` without waiting for anything.
  void send(std::span<const uint8_t> bytes);

  // The line between host and board: every frame the client sends passes through it, and it may
  // drop or change bytes. Without one the line is perfect.
  using Line = std::function<void(std::vector<uint8_t>& frame)>;
  void set_line(Line line) { line_ = std::move(line); }

  Status sync();
  std::optional<uint32_t> info(uint8_t param);
  // Sync and device-information parameters 1, 2 and 4 with this board's values: the host is
  // then established. Throws ProtocolError otherwise.
  void identify();
  // Asks for `baud` (the ok pair comes at the old rate) and waits until the board runs at it.
  Status set_baud(uint32_t baud);
  Status erase(bool all = false);
  Status program(std::span<const uint8_t> data);
  // The image from offset 0 in commands of up to 252 bytes (the last one padded with 0xFF to a
  // multiple of 4), `in_flight` of them unanswered at most; the first status that is not ok.
  Status program_image(std::span<const uint8_t> image, unsigned in_flight = 1);
  // `length` bytes (a multiple of 4) of the area from its start, in read-back commands of up to
  // 252 bytes, one unanswered at a time; nullopt at the first reply that is not ok.
  std::optional<std::vector<uint8_t>> read_back(size_t length);
  std::optional<uint32_t> checksum();
  // The first `length` bytes of the area (a multiple of 4) read back in commands of up to 252
  // bytes, `in_flight` of them unanswered at most; nullopt at the first reply that is not the
  // data and the ok pair.
  std::optional<std::vector<uint8_t>> read_area(size_t length, unsigned in_flight = 1);
  Status reboot();
  // The whole update: identify, erase, program, checksum equal to the image's, reboot. Throws
  // ProtocolError naming the step that went wrong.
  void update(std::span<const uint8_t> image, unsigned in_flight = 1);

  // Runs the board for `limit` of virtual time, or until it hands off, faults or loses power.
  emu::RunResult run_for(std::chrono::nanoseconds limit);
  // Runs until the bytes received since the last command contain `text`, or `limit` passes.
  bool wait_for_text(std::string_view text, std::chrono::nanoseconds limit);
  // Runs until the board resets (power-on, software or watchdog reset), or `limit` passes.
  bool wait_for_reset(std::chrono::nanoseconds limit);
  // Bytes received since the last command.
  std::string text() const;

  // The stop that cut the last run short (handoff, fault, power_lost), if any.
  std::optional<emu::Stop> stop() const { return stop_; }
  const std::vector<emu::Event>& events() const { return events_; }
  // The handoff events so far.
  std::vector<emu::Handoff> handoffs() const;
  // Fault and chip-error events so far, one line each.
  std::vector<std::string> errors() const;

 private:
  template <class Done>
  bool run_while_not(Done done, std::chrono::nanoseconds limit);
  std::vector<uint8_t> program_command(std::span<const uint8_t> image, size_t offset) const;
  // Puts one frame on the line.
  void put(std::vector<uint8_t> frame);

  emu::Board& board_;
  std::vector<uint8_t> rx_;
  std::vector<emu::Event> events_;
  std::optional<emu::Stop> stop_;
  Line line_;
};

}  // namespace e2e
