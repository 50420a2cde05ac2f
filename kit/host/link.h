// Byte links behind the host kit's serial ports.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kit::host {

class Link {
 public:
  virtual ~Link() = default;
  // Hands every byte that has arrived by now_ns to sink, in order of arrival.
  virtual void receive(uint64_t now_ns, const std::function<void(uint8_t)>& sink) = 0;
  // Virtual time of the next arrival when the link knows it (scripted links); nullopt otherwise.
  virtual std::optional<uint64_t> next_arrival_ns() const = 0;
  // Bytes leaving the port at now_ns.
  virtual void transmit(uint64_t now_ns, std::span<const uint8_t> bytes) = 0;
  // Live links: blocks for at most max_wait_ns of real time or until input is readable, and
  // returns the real time that passed, in ns. Scripted links return 0 at once.
  virtual uint64_t wait_real(uint64_t max_wait_ns) = 0;
  // The port was (re)started at this rate.
  virtual void set_baud(uint32_t baud) = 0;
};

// Input at given virtual times; every byte sent is captured with its time.
class ScriptedLink final : public Link {
 public:
  struct Sent {
    uint64_t at_ns;
    uint8_t byte;
  };

  // Bytes that arrive one after another from at_ns on, gap_ns apart.
  void add(uint64_t at_ns, std::vector<uint8_t> bytes, uint64_t gap_ns = 0);
  // Called with every chunk the port sends, as it is sent; it may add() further input at or
  // after at_ns, so a test can play a host that answers the firmware.
  using Listener = std::function<void(uint64_t at_ns, std::span<const uint8_t> bytes)>;
  void on_transmit(Listener listener) { listener_ = std::move(listener); }

  const std::vector<Sent>& sent() const { return sent_; }
  std::vector<uint8_t> sent_bytes() const;
  // Bytes sent at or after from_ns.
  std::vector<uint8_t> sent_since(uint64_t from_ns) const;
  const std::vector<uint32_t>& bauds() const { return bauds_; }
  bool exhausted() const;

  void receive(uint64_t now_ns, const std::function<void(uint8_t)>& sink) override;
  std::optional<uint64_t> next_arrival_ns() const override;
  void transmit(uint64_t now_ns, std::span<const uint8_t> bytes) override;
  uint64_t wait_real(uint64_t) override { return 0; }
  void set_baud(uint32_t baud) override { bauds_.push_back(baud); }

 private:
  struct Arrival {
    uint64_t at_ns;
    uint8_t byte;
  };
  std::vector<Arrival> arrivals_;  // ordered by time
  size_t next_ = 0;
  std::vector<Sent> sent_;
  std::vector<uint32_t> bauds_;
  Listener listener_;
};

// A file descriptor: the master side of a pseudo-terminal or a connected socket. Reading end of
// file or an error leaves the link quiet; writes that cannot be made are dropped.
class FdLink final : public Link {
 public:
  explicit FdLink(int fd);  // takes ownership
  ~FdLink() override;
  FdLink(const FdLink&) = delete;
  FdLink& operator=(const FdLink&) = delete;

  void receive(uint64_t now_ns, const std::function<void(uint8_t)>& sink) override;
  std::optional<uint64_t> next_arrival_ns() const override { return std::nullopt; }
  void transmit(uint64_t now_ns, std::span<const uint8_t> bytes) override;
  uint64_t wait_real(uint64_t max_wait_ns) override;
  void set_baud(uint32_t) override {}

 private:
  int fd_;
  bool is_socket_ = false;
  bool closed_ = false;  // end of file seen: the peer has gone for good
};

// A raw pseudo-terminal pair. The slave side is kept open, so the master never reads as hung
// up while no peer has the device open.
struct Pty {
  int master = -1;
  int slave = -1;
  std::string slave_path;
  static Pty open();  // throws std::system_error
};

}  // namespace kit::host
