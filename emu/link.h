// The outside end of UART7 for the h7emu command line: a pseudo-terminal, a TCP port on
// 127.0.0.1 (one client at a time, a second one told so and closed; each byte sent at once) or the
// process's stdin/stdout. Bytes only: the line rate is the emulated UART's business. A terminal on
// stdin is put in raw mode and restored on every way out: destruction, and the signals that end the
// process at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace emu {

class Link {
 public:
  // What a TCP client hears, before the connection closes, when another client has the board.
  static constexpr std::string_view IN_USE_LINE =
      "h7emu: UART7 is in use by another TCP client; this connection is closed\r\n";

  // "pty", "tcp:PORT" or "stdio"; throws std::runtime_error with one line on failure.
  explicit Link(const std::string& choice);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // What to print once the port is open: "/dev/pts/N", "tcp:127.0.0.1:PORT" or "stdio".
  const std::string& name() const { return name_; }
  // stdio with a terminal on stdin, which is then raw: what is typed is the user's, and lines
  // written to it need "\r\n".
  bool terminal() const { return terminal_; }

  // Waits at most `wait` for input (or a client), then returns what arrived. Standard input
  // that ends is read no more.
  std::vector<uint8_t> poll(std::chrono::nanoseconds wait);
  // Queues bytes for the outside; they leave as the peer takes them. Without a peer (no TCP
  // client yet) they are dropped, as on a line nobody listens to.
  void write(std::span<const uint8_t> bytes);

 private:
  void flush();
  void drop_client();
  // Accepts a client that connects while another is served, tells it the board is in use and
  // closes it.
  void refuse_second_client();

  std::string name_;
  int listen_fd_ = -1;  // tcp
  int in_fd_ = -1;
  int out_fd_ = -1;
  int keep_fd_ = -1;  // pty: the slave end, held open so the master never sees a hang-up
  bool terminal_ = false;
  std::deque<uint8_t> pending_;
};

}  // namespace emu
