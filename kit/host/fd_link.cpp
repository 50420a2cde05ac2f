// A link on a file descriptor (pseudo-terminal master or connected socket), and the raw
// pseudo-terminal pair the firmware's UART is usually put on.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "kit/host/link.h"

namespace kit::host {

namespace {

uint64_t since(std::chrono::steady_clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count());
}

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void make_raw(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) throw_errno("tcgetattr");
  cfmakeraw(&t);
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  if (tcsetattr(fd, TCSANOW, &t) != 0) throw_errno("tcsetattr");
}

}  // namespace

FdLink::FdLink(int fd) : fd_(fd) {
  int flags = fcntl(fd_, F_GETFL);
  if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  struct stat st {};
  is_socket_ = fstat(fd_, &st) == 0 && S_ISSOCK(st.st_mode);
}

FdLink::~FdLink() {
  ::close(fd_);
}

void FdLink::receive(uint64_t, const std::function<void(uint8_t)>& sink) {
  if (closed_) return;
  std::array<uint8_t, 256> buf;
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) {
      for (ssize_t i = 0; i < n; ++i) sink(buf[static_cast<size_t>(i)]);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // End of file: the peer has closed the socket for good. EAGAIN: nothing more yet. EIO: a
    // pseudo-terminal has no peer at the moment; a later one may come.
    if (n == 0) closed_ = true;
    return;
  }
}

void FdLink::transmit(uint64_t, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    // On a socket, a peer that has gone away must not raise SIGPIPE.
    ssize_t n = is_socket_ ? ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                           : ::write(fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes = bytes.subspan(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // no room, or no peer: the rest is dropped
    }
  }
}

uint64_t FdLink::wait_real(uint64_t max_wait_ns) {
  auto start = std::chrono::steady_clock::now();
  bool readable = false;
  if (!closed_) {
    pollfd p{fd_, POLLIN, 0};
    timespec ts{static_cast<time_t>(max_wait_ns / 1000000000),
                static_cast<long>(max_wait_ns % 1000000000)};
    int r = ::ppoll(&p, 1, &ts, nullptr);
    readable = r > 0 && (p.revents & POLLIN) != 0;
    if (r < 0 && errno == EINTR) return std::max<uint64_t>(since(start), 1);
  }
  // A hung-up or closed descriptor reports at once; spend the time anyway rather than spin.
  if (!readable) {
    uint64_t spent = since(start);
    if (spent < max_wait_ns)
      std::this_thread::sleep_for(std::chrono::nanoseconds(max_wait_ns - spent));
  }
  // Never 0: that would say this link does not wait in real time.
  return std::max<uint64_t>(since(start), 1);
}

Pty Pty::open() {
  Pty pty;
  pty.master = posix_openpt(O_RDWR | O_NOCTTY);
  if (pty.master < 0) throw_errno("posix_openpt");
  try {
    if (grantpt(pty.master) != 0) throw_errno("grantpt");
    if (unlockpt(pty.master) != 0) throw_errno("unlockpt");
    std::array<char, PATH_MAX> path{};
    if (int e = ptsname_r(pty.master, path.data(), path.size()); e != 0) {
      throw std::system_error(e, std::generic_category(), "ptsname_r");
    }
    pty.slave_path = path.data();
    pty.slave = ::open(path.data(), O_RDWR | O_NOCTTY);
    if (pty.slave < 0) throw_errno("open pseudo-terminal slave");
    make_raw(pty.slave);
    make_raw(pty.master);
    int flags = fcntl(pty.master, F_GETFL);
    if (flags < 0 || fcntl(pty.master, F_SETFL, flags | O_NONBLOCK) != 0) throw_errno("fcntl");
  } catch (...) {
    if (pty.slave >= 0) ::close(pty.slave);
    ::close(pty.master);
    throw;
  }
  return pty;
}

}  // namespace kit::host
