// The debugger's TCP port on 127.0.0.1: one connection at a time, the next taken when it ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace emu::gdb {

class TcpPort {
 public:
  // Port 0 takes a free one. Throws std::runtime_error with one line when it cannot listen.
  explicit TcpPort(uint16_t port);
  ~TcpPort();
  TcpPort(const TcpPort&) = delete;
  TcpPort& operator=(const TcpPort&) = delete;

  uint16_t port() const { return port_; }
  bool connected() const { return conn_ >= 0; }

  struct Got {
    bool connected = false;     // a debugger connected in this call
    bool disconnected = false;  // the debugger's connection ended in this call
    std::vector<uint8_t> bytes;
  };
  // Waits at most `wait` for a connection or input, then takes what there is.
  Got poll(std::chrono::milliseconds wait);
  // The whole of bytes, blocking until sent; a connection that fails is dropped.
  void send(std::span<const uint8_t> bytes);
  void disconnect();

 private:
  int listen_ = -1;
  int conn_ = -1;
  uint16_t port_ = 0;
};

}  // namespace emu::gdb
