// The outside end of UART7: bytes on their way in and out, each due after the line's latency
// (a USB adapter's), and the overruns the board has announced.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "sim/chip.h"

namespace emu {

inline constexpr unsigned UART7_PORT = 7;

class UartQueues {
 public:
  // Takes the chip's UART7 transmit sink.
  UartQueues(sim::Chip& chip, std::chrono::nanoseconds latency);

  // Outside → UART7 at now_ns: the bytes start on the wire after the latency.
  void send(uint64_t now_ns, std::span<const uint8_t> bytes);
  // Each byte the firmware sends, at the outside.
  void on_byte(std::function<void(uint64_t at_ns, uint8_t byte)> sink) { sink_ = std::move(sink); }

  // When the next byte is due in either direction.
  std::optional<uint64_t> next_due_ns() const;
  // Hands over what is due at now_ns: bytes in to the chip, bytes out to the sink.
  void deliver(uint64_t now_ns);
  // Power-on: the bytes on their way are lost.
  void clear();

  // The bytes lost to overruns since the last call, if any; total: over the board's life.
  struct Overruns {
    uint64_t lost, total;
  };
  std::optional<Overruns> new_overruns();

 private:
  struct Inbound {
    uint64_t at_ns;
    std::vector<uint8_t> bytes;
  };
  struct Outbound {
    uint64_t at_ns;
    uint8_t byte;
  };
  sim::Chip& chip_;
  uint64_t latency_ns_;
  std::deque<Inbound> inbound_;
  std::deque<Outbound> outbound_;
  std::function<void(uint64_t, uint8_t)> sink_;
  uint64_t overruns_reported_ = 0;
};

}  // namespace emu
