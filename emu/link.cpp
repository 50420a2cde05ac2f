#include "emu/link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace emu {

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

void set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) fail("uart7: non-blocking I/O");
}

void make_raw(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return;  // not a terminal (a pipe or a file)
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
}

// The terminal on stdin as it was before it was made raw, for the destructor and for the
// signals that end the process without unwinding.
termios saved_terminal{};
constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

void restore_terminal() {
  tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
}

extern "C" void restore_terminal_and_die(int sig) {
  restore_terminal();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// Makes the terminal on stdin raw, keeping what it was; false when stdin is no terminal.
bool take_terminal() {
  if (tcgetattr(STDIN_FILENO, &saved_terminal) != 0) return false;
  for (const int sig : FATAL_SIGNALS) std::signal(sig, restore_terminal_and_die);
  termios raw = saved_terminal;
  cfmakeraw(&raw);
  tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  return true;
}

}  // namespace

Link::Link(const std::string& choice) {
  if (choice == "pty") {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) fail("uart7: pseudo-terminal");
    name_ = ptsname(master);
    keep_fd_ = open(name_.c_str(), O_RDWR | O_NOCTTY);
    if (keep_fd_ < 0) fail("uart7: " + name_);
    make_raw(keep_fd_);
    in_fd_ = out_fd_ = master;
    set_nonblocking(master);
  } else if (choice.rfind("tcp:", 0) == 0) {
    char* end = nullptr;
    const unsigned long port = std::strtoul(choice.c_str() + 4, &end, 10);
    if (*end != '\0' || port == 0 || port > 65535) {
      throw std::runtime_error("uart7: bad TCP port in '" + choice + "'");
    }
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (listen_fd_ < 0) fail("uart7: socket");
    const int on = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      fail("uart7: bind 127.0.0.1:" + std::to_string(port));
    }
    if (listen(listen_fd_, 1) != 0) fail("uart7: listen");
    set_nonblocking(listen_fd_);
    name_ = "tcp:127.0.0.1:" + std::to_string(port);
  } else if (choice == "stdio") {
    // Blocking, as the shell left them: stdin, stdout and stderr share one open terminal, whose
    // flags outlive the process. Input is read once per poll that finds some.
    in_fd_ = STDIN_FILENO;
    out_fd_ = STDOUT_FILENO;
    terminal_ = take_terminal();
    name_ = "stdio";
  } else {
    throw std::runtime_error("uart7: '" + choice + "' is not pty, tcp:PORT or stdio");
  }
}

Link::~Link() {
  if (terminal_) {
    restore_terminal();
    for (const int sig : FATAL_SIGNALS) std::signal(sig, SIG_DFL);
  }
  if (listen_fd_ >= 0) {
    drop_client();
    close(listen_fd_);
  } else if (in_fd_ > STDERR_FILENO) {
    close(in_fd_);
  }
  if (keep_fd_ >= 0) close(keep_fd_);
}

void Link::drop_client() {
  if (in_fd_ >= 0) close(in_fd_);
  in_fd_ = out_fd_ = -1;
  pending_.clear();
}

void Link::refuse_second_client() {
  const int fd = accept(listen_fd_, nullptr, nullptr);
  if (fd < 0) return;
  // Sent at once, before the close: a host that connects to a board in use learns why it hears
  // nothing of the bootloader.
  const ssize_t sent = ::send(fd, IN_USE_LINE.data(), IN_USE_LINE.size(), MSG_NOSIGNAL);
  static_cast<void>(sent);
  close(fd);
}

std::vector<uint8_t> Link::poll(std::chrono::nanoseconds wait) {
  pollfd fds[2]{};
  fds[0].fd = in_fd_ >= 0 ? in_fd_ : listen_fd_;
  fds[0].events = POLLIN;
  if (!pending_.empty() && out_fd_ >= 0) fds[0].events |= POLLOUT;
  // With a client connected, the listening socket is watched too, to turn away a second one.
  const bool watch_listener = listen_fd_ >= 0 && in_fd_ >= 0;
  fds[1].fd = watch_listener ? listen_fd_ : -1;
  fds[1].events = POLLIN;
  // The board's waits are often shorter than a millisecond: ppoll keeps them to the nanosecond.
  const auto ns = std::min<int64_t>(wait.count(), 1'000'000'000);
  const timespec timeout{static_cast<time_t>(ns / 1'000'000'000),
                         static_cast<long>(ns % 1'000'000'000)};
  std::vector<uint8_t> got;
  if (::ppoll(fds, 2, wait == std::chrono::nanoseconds::max() ? nullptr : &timeout, nullptr) <= 0) {
    return got;
  }
  if (fds[1].revents & POLLIN) refuse_second_client();
  if (fds[0].revents == 0) return got;
  if (in_fd_ < 0 && listen_fd_ >= 0) {
    in_fd_ = out_fd_ = accept(listen_fd_, nullptr, nullptr);
    if (in_fd_ >= 0) {
      set_nonblocking(in_fd_);
      // Each reply byte leaves at once: a host waits for it before it sends again, and Nagle's
      // wait for an acknowledgement would hold the next byte back for the peer's delayed ACK.
      const int on = 1;
      setsockopt(in_fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return got;
  }
  if (fds[0].revents & POLLOUT) flush();
  uint8_t buf[4096];
  if (in_fd_ == STDIN_FILENO) {
    const ssize_t n = read(in_fd_, buf, sizeof buf);
    if (n > 0) got.assign(buf, buf + n);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) in_fd_ = -1;
    return got;
  }
  for (;;) {
    const ssize_t n = read(in_fd_, buf, sizeof buf);
    if (n > 0) {
      got.insert(got.end(), buf, buf + n);
      continue;
    }
    // A TCP client that leaves makes room for the next; a pty keeps its slave open (no EOF).
    if (n == 0 && listen_fd_ >= 0) drop_client();
    break;
  }
  return got;
}

void Link::write(std::span<const uint8_t> bytes) {
  if (out_fd_ < 0) return;
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  flush();
}

void Link::flush() {
  while (!pending_.empty() && out_fd_ >= 0) {
    uint8_t buf[4096];
    const size_t n = std::min(pending_.size(), sizeof buf);
    std::copy_n(pending_.begin(), n, buf);
    const ssize_t done = ::write(out_fd_, buf, n);
    if (done <= 0) {
      if (done < 0 && errno != EAGAIN && errno != EINTR && listen_fd_ >= 0) drop_client();
      return;
    }
    pending_.erase(pending_.begin(), pending_.begin() + done);
  }
}

}  // namespace emu
