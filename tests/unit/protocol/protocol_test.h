// Helpers for protocol tests: wire bytes written out independently of the firmware's constants,
// a host that answers each reply, and the checksum expected of an image.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <initializer_list>
#include <span>
#include <vector>

#include "crc_oracle.h"
#include "test_board.h"

namespace h7test {

using Bytes = std::vector<uint8_t>;

inline const Bytes OK = {0x12, 0x10};
inline const Bytes FAILED = {0x12, 0x11};
inline const Bytes INVALID = {0x12, 0x13};

// Flash timings that keep erases short: 2 µs a flash word, 2 ms a sector.
constexpr sim::FlashTimings FAST{us(2), ms(2)};

constexpr uint32_t AREA_BASE = 0x08020000;
constexpr uint32_t AREA_SIZE = 0x1A0000;
constexpr uint32_t FLASH_BASE = 0x08000000;

inline Bytes le32(uint32_t w) {
  return {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w >> 16),
          static_cast<uint8_t>(w >> 24)};
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Command frames
inline Bytes sync_cmd() {
  return {0x21, 0x20};
}
inline Bytes info_cmd(uint8_t p) {
  return {0x22, p, 0x20};
}
inline Bytes erase_cmd() {
  return {0x23, 0x20};
}
inline Bytes erase_all_cmd() {
  return {0x40, 0x20};
}
inline Bytes checksum_cmd() {
  return {0x29, 0x20};
}
inline Bytes reboot_cmd() {
  return {0x30, 0x20};
}
inline Bytes read_back_cmd(uint8_t len) {
  return {0x28, len, 0x20};
}
inline Bytes program_cmd(std::span<const uint8_t> data) {
  Bytes out;
  out.reserve(data.size() + 3);
  out.push_back(0x27);
  out.push_back(static_cast<uint8_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  out.push_back(0x20);
  return out;
}
inline Bytes set_baud_cmd(uint32_t rate) {
  return cat({{0x33}, le32(rate), {0x20}});
}

// Sync and device information 1, 2 and 4: the host is established afterwards.
inline Bytes establish_cmds() {
  return cat({sync_cmd(), info_cmd(1), info_cmd(2), info_cmd(4)});
}
inline Bytes establish_replies() {
  return cat({OK, le32(5), OK, le32(1070), OK, le32(0x1A0000), OK});
}

// The checksum the firmware reports for an image: the whole area, padded with erased bytes,
// from the tests' CRC oracle.
inline uint32_t area_crc(std::span<const uint8_t> image) {
  return oracle::area_crc(image, AREA_SIZE);
}

// Deterministic pseudo-random bytes (xorshift), so a failing case can be replayed.
inline Bytes random_bytes(size_t n, uint32_t seed) {
  Bytes out(n);
  uint32_t x = seed ? seed : 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

// A host that sends one command, waits until the reply it expects has arrived in full, and then
// sends the next, each a short think time after the last reply byte.
class Conversation {
 public:
  struct Step {
    Bytes command;
    size_t reply_len;
  };

  Conversation(TestBoard& board, uint64_t think_ns = us(50)) : board_(board), think_ns_(think_ns) {
    board_.link.on_transmit([this](uint64_t at_ns, std::span<const uint8_t> bytes) {
      received_.insert(received_.end(), bytes.begin(), bytes.end());
      advance(at_ns);
    });
  }

  void add(Bytes command, size_t reply_len) { steps_.push_back({std::move(command), reply_len}); }

  // Sends the first command at at_ns; the rest follow as the replies come in.
  void start(uint64_t at_ns) { send_next(at_ns); }

  // The reply of each command answered so far, in order.
  const std::vector<Bytes>& replies() const { return replies_; }
  // Times at which each reply was complete.
  const std::vector<uint64_t>& reply_times() const { return reply_times_; }
  bool finished() const { return steps_.empty() && !waiting_; }

  // Called as each reply completes, with its index and time, before the next command is sent.
  std::function<void(size_t, uint64_t)> on_reply;

 private:
  void send_next(uint64_t at_ns) {
    if (steps_.empty()) return;
    current_ = std::move(steps_.front());
    steps_.pop_front();
    waiting_ = true;
    board_.send(at_ns, current_.command);
  }

  void advance(uint64_t at_ns) {
    while (waiting_ && received_.size() >= current_.reply_len) {
      replies_.emplace_back(received_.begin(), received_.begin() + current_.reply_len);
      received_.erase(received_.begin(), received_.begin() + current_.reply_len);
      reply_times_.push_back(at_ns);
      waiting_ = false;
      if (on_reply) on_reply(replies_.size() - 1, at_ns);
      send_next(at_ns + think_ns_);
    }
  }

  TestBoard& board_;
  uint64_t think_ns_;
  std::deque<Step> steps_;
  Step current_;
  bool waiting_ = false;
  Bytes received_;
  std::vector<Bytes> replies_;
  std::vector<uint64_t> reply_times_;
};

// Bytes sent in [from_ns, to_ns).
inline Bytes sent_between(const kit::host::ScriptedLink& link, uint64_t from_ns, uint64_t to_ns) {
  Bytes out;
  for (const auto& s : link.sent())
    if (s.at_ns >= from_ns && s.at_ns < to_ns) out.push_back(s.byte);
  return out;
}

// Time of the last byte sent, 0 when none.
inline uint64_t last_sent_ns(const kit::host::ScriptedLink& link) {
  return link.sent().empty() ? 0 : link.sent().back().at_ns;
}

}  // namespace h7test
