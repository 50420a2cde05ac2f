// The debugger's TCP port.

#include "emu/gdb/tcp_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace emu::gdb {

TcpPort::TcpPort(uint16_t port) {
  const auto fail = [&](const std::string& what) {
    const std::string why = std::strerror(errno);
    if (listen_ >= 0) close(listen_);
    throw std::runtime_error("gdb: " + what + ": " + why);
  };
  listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_ < 0) fail("socket");
  const int on = 1;
  setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    fail("bind 127.0.0.1:" + std::to_string(port));
  }
  if (listen(listen_, 1) != 0) fail("listen");
  socklen_t len = sizeof addr;
  getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

TcpPort::~TcpPort() {
  disconnect();
  close(listen_);
}

TcpPort::Got TcpPort::poll(std::chrono::milliseconds wait) {
  Got got;
  pollfd fd{conn_ >= 0 ? conn_ : listen_, POLLIN, 0};
  if (::poll(&fd, 1, static_cast<int>(wait.count())) <= 0) return got;
  if (conn_ < 0) {
    conn_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn_ >= 0) {
      // Packets are small and answered one by one: none waits for a delayed acknowledgement.
      const int on = 1;
      setsockopt(conn_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      got.connected = true;
    }
    return got;
  }
  uint8_t buf[4096];
  for (;;) {
    const ssize_t n = read(conn_, buf, sizeof buf);
    if (n > 0) {
      got.bytes.insert(got.bytes.end(), buf, buf + n);
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      disconnect();
      got.disconnected = true;
    }
    break;
  }
  return got;
}

void TcpPort::send(std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (conn_ >= 0 && done < bytes.size()) {
    const ssize_t n = ::send(conn_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      pollfd fd{conn_, POLLOUT, 0};
      ::poll(&fd, 1, 1000);
    } else if (n < 0 && errno != EINTR) {
      disconnect();
    }
  }
}

void TcpPort::disconnect() {
  if (conn_ >= 0) close(conn_);
  conn_ = -1;
}

}  // namespace emu::gdb
