// The line to a board: a serial device (through libserialport), a pseudo-terminal, or a TCP
// connection written as tcp:HOST:PORT.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace h7load {

class Port {
 public:
  virtual ~Port() = default;
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  const std::string& name() const { return name_; }

  // Sends all of `bytes` with one write to the line, so that a command reaches the board
  // without a pause inside it. Throws Failure (Exit::no_answer) when the line is gone.
  virtual void write(std::span<const uint8_t> bytes) = 0;
  // Waits up to `limit` for input and stores what has arrived, at most buffer.size() bytes;
  // 0 means nothing came in time, or a signal came. Never waits longer than `limit`, also when
  // another reader takes the input first. Throws Failure (Exit::no_answer) when the line is gone.
  virtual size_t read(std::span<uint8_t> buffer, std::chrono::milliseconds limit) = 0;
  // Runs the line at `baud` bits per second from now on.
  virtual void set_baud(uint32_t baud) = 0;
  // Advice for a line whose replies come late (a USB adapter's latency timer); empty when
  // there is nothing to tune.
  virtual std::string latency_advice() const { return {}; }
  // Who else reads the line, for a reply that went missing: the other programs that hold the
  // device open, or that input was seen taken by another reader; empty when nothing says so.
  virtual std::string sharing() const { return {}; }
  // The clock the line's time limits run on: this machine's, or the virtual clock of a board
  // emulated in this process.
  virtual std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::now();
  }
  // Lets `duration` pass on the line's clock.
  virtual void pause(std::chrono::milliseconds duration);

 protected:
  explicit Port(std::string name) : name_(std::move(name)) {}

 private:
  std::string name_;
};

// Opens `address` at `baud`, 8N1, no flow control, input discarded, and holds a serial device
// or terminal exclusively while open. Its descriptor is non-blocking: no read or write waits
// beyond its limit. Throws Failure (Exit::no_answer) when it cannot be
// opened or another program holds it ("PORT is in use"), Exit::usage for a malformed address
// or a file that is not a serial device, terminal or pseudo-terminal.
std::unique_ptr<Port> open_port(const std::string& address, uint32_t baud);

// What `address` names, the same for two spellings of one port (a symbolic link, a relative
// path, tcp:localhost:04000 and tcp:localhost:4000). Throws Failure (Exit::usage) for a
// malformed TCP address.
std::string port_identity(const std::string& address);

// Writes every byte sent and received on `inner` to `log` with the time since `start`; `lock`
// serialises lines from several ports.
std::unique_ptr<Port> trace_port(std::unique_ptr<Port> inner, std::ostream& log, std::mutex& lock,
                                 std::chrono::steady_clock::time_point start);

struct PortInfo {
  std::string name;
  std::string description;
  bool usb = false;
  int vid = -1, pid = -1;  // -1: not known
  std::string serial, manufacturer, product;
};

// The serial ports present, as the system enumerates them (pseudo-terminals are not listed).
std::vector<PortInfo> list_ports();

}  // namespace h7load
