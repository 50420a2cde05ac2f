// The bootloader's serial protocol, command by command, on one port. Every command is written
// in one piece; every reply is checked; anything else throws Failure naming the port, the
// command and what the board answered.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "port.h"

namespace h7load {

namespace wire {
inline constexpr uint8_t eoc = 0x20;
inline constexpr uint8_t in_sync = 0x12;
inline constexpr uint8_t ok = 0x10;
inline constexpr uint8_t failed = 0x11;
inline constexpr uint8_t invalid = 0x13;

inline constexpr uint8_t sync = 0x21;
inline constexpr uint8_t device_info = 0x22;
inline constexpr uint8_t erase = 0x23;
inline constexpr uint8_t erase_all = 0x40;
inline constexpr uint8_t program = 0x27;
inline constexpr uint8_t read_back = 0x28;
inline constexpr uint8_t checksum = 0x29;
inline constexpr uint8_t serial_word = 0x2B;
inline constexpr uint8_t chip_id = 0x2C;
inline constexpr uint8_t chip_text = 0x2E;
inline constexpr uint8_t reboot = 0x30;
inline constexpr uint8_t set_baud = 0x33;

inline constexpr uint8_t info_protocol = 1;
inline constexpr uint8_t info_board_type = 2;
inline constexpr uint8_t info_board_rev = 3;
inline constexpr uint8_t info_area_size = 4;
inline constexpr uint8_t info_vector_words = 5;
inline constexpr uint8_t info_ext_flash = 6;

// Largest data length of one program or read-back command (a multiple of 4).
inline constexpr size_t max_chunk = 252;
// The bootloader's input queue; program commands in flight must fit in it together.
inline constexpr size_t input_queue = 512;
// The longest time the bootloader waits for one byte of a command.
inline constexpr std::chrono::milliseconds longest_byte_limit{1000};
}  // namespace wire

struct Limits {
  std::chrono::milliseconds reply{1000};      // a quick command's reply
  std::chrono::milliseconds sync{300};        // one sync attempt
  std::chrono::milliseconds checksum{10000};  // the CRC walk over the whole area
  std::chrono::milliseconds erase{40000};     // 13 sectors at up to 3 s, with a margin
  int sync_attempts = 3;
  // How long sync goes on trying beyond its attempts (a board still erasing, or the next board
  // on a production line not yet connected).
  std::chrono::milliseconds sync_wait{0};

  // All limits multiplied by `factor` (the sync attempts and the wait stay).
  Limits scaled(double factor) const;
};

// The largest number of program commands that may be unanswered at once.
inline constexpr unsigned max_window = wire::input_queue / (wire::max_chunk + 3);

class Client {
 public:
  enum class Answer { ok, failed, invalid, garbled, none };
  struct Reply {
    Answer answer;
    std::vector<uint8_t> bytes;  // everything received, pair included
    std::span<const uint8_t> data() const { return std::span(bytes).first(bytes.size() - 2); }
  };

  Client(Port& port, Limits limits) : port_(port), limits_(limits) {}

  // Drops pending input and syncs, retrying after a quiet line, for the attempts and then until
  // the sync wait has passed; returns the round trip of the sync that was answered.
  std::chrono::microseconds sync();
  // Waits until no command the board may still be reading can answer (longer than any of its
  // byte limits) and drops what came meanwhile.
  void settle();
  // After a failure or a stop: syncs until the board answers, for up to `limit` (an erase cut
  // short runs on), and drops the answers queued behind; whether it answered. `waiting` runs
  // when the wait begins. A first signal does not cut this wait short (a second one ends the
  // process), and a line shared with another reader is not waited for.
  bool await_board(std::chrono::milliseconds limit, const std::function<void()>& waiting);
  uint32_t device_info(uint8_t parameter);
  std::array<uint32_t, 4> vector_words();
  uint32_t chip_id();
  std::string chip_text();
  uint32_t serial_word(uint32_t offset);
  // Asks the board for `baud`; the ok comes at the old rate. Switching the port is the caller's.
  void set_baud(uint32_t baud);
  // Erases the area (every sector with `all`); `waiting` runs about every 100 ms meanwhile.
  void erase(bool all, const std::function<void()>& waiting);
  // Programs `image` (a multiple of 4 bytes) from offset 0 with up to `window` commands
  // unanswered; `progress` gets the bytes acknowledged so far.
  void program(std::span<const uint8_t> image, unsigned window,
               const std::function<void(size_t)>& progress);
  uint32_t checksum(const std::function<void()>& waiting);
  // Reads `length` bytes from `offset` (both multiples of 4) of the flash as it stands, with up to
  // `window` read-back commands unanswered. A chunk the board does not answer with its data is
  // read once more after a resync (`retrying` gets what went wrong); a second such chunk throws.
  std::vector<uint8_t> read(uint32_t offset, uint32_t length, unsigned window,
                            const std::function<void(size_t)>& progress,
                            const std::function<void(const std::string&)>& retrying);
  // True when the board answered ok: the session has ended and a startable image starts. False
  // when it answered the failed pair: program commands of this session have not been verified by
  // a checksum since (or writing the image's first 32 bytes failed); nothing starts and the
  // session goes on.
  bool reboot();
  // What answers a sync sent `after` from now: the bootloader, or else silence or what an
  // application sends (kept as `heard`, up to 256 bytes). A line that goes away meanwhile tells
  // neither (`line_gone`): the board may have been cut off before it started anything.
  struct AfterReboot {
    bool bootloader = false;
    bool line_gone = false;
    std::vector<uint8_t> heard;
  };
  AfterReboot after_reboot(std::chrono::milliseconds after);

  // Sends `command` as it stands and collects what answers it within `limit`: `data_length`
  // bytes and the ok pair, a failed or invalid pair, or whatever came. Throws only when the line
  // is gone.
  Reply command(std::span<const uint8_t> command, size_t data_length,
                std::chrono::milliseconds limit);
  // How the board answered the last command sent: none while its answer is awaited or when
  // nothing came. A caller tells a refusal from silence by it, not by a Failure's words.
  Answer last_answer() const { return last_answer_; }

 private:
  static Answer classify(const std::vector<uint8_t>& bytes, size_t data_length);
  void send(std::span<const uint8_t> command);
  std::vector<uint8_t> collect(size_t want, std::chrono::milliseconds limit,
                               const std::function<void()>* waiting);
  std::vector<uint8_t> collect_from_line(size_t want, std::chrono::milliseconds limit,
                                         const std::function<void()>* waiting);
  Reply receive(size_t data_length, std::chrono::milliseconds limit,
                const std::function<void()>* waiting = nullptr);
  std::vector<uint8_t> exchange(std::span<const uint8_t> command, size_t data_length,
                                const std::string& what, std::chrono::milliseconds limit,
                                const std::function<void()>* waiting = nullptr);
  [[noreturn]] void fail(const std::string& what, const Reply& reply,
                         std::chrono::milliseconds limit) const;
  // Throws Failure (Exit::no_answer) naming the other programs on the line, when there are any:
  // a reply that did not come, or came cut, was taken by one of them.
  void fail_if_shared(const std::string& what) const;
  void drain(std::chrono::milliseconds quiet);
  struct Refusal {
    std::string what;
    Reply reply;
  };
  // One pass of read(): from position 0 to `end`, the data from `out`'s end on appended to it;
  // the first chunk not answered with its data ends the pass.
  std::optional<Refusal> read_pass(uint32_t offset, uint32_t end, unsigned window,
                                   std::vector<uint8_t>& out,
                                   const std::function<void(size_t)>& progress);

  Port& port_;
  Limits limits_;
  std::string doing_;     // the command under way, for messages about the line
  uint32_t read_at_ = 0;  // the offset of the read-back command under way
  Answer last_answer_ = Answer::none;
};

}  // namespace h7load
