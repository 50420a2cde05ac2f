#include "port.h"

#include <fcntl.h>
#include <libserialport.h>
#include <linux/serial.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <thread>
#include <utility>

#include "failure.h"
#include "interruption.h"
#include "line_holders.h"

namespace h7load {
namespace {

using std::chrono::milliseconds;

const std::string check_line =
    "check that the board is powered and connected, and that nothing else holds the port";

[[noreturn]] void line_gone(const std::string& name, const std::string& why) {
  throw Failure(ErrorCode::line_gone, name + ": " + why, check_line);
}

[[noreturn]] void in_use(const std::string& name) {
  throw Failure(ErrorCode::port_in_use, name + " is in use",
                "another program (perhaps another h7load) holds the port; wait for it to finish "
                "or close it ('fuser " +
                    name + "' shows which)");
}

// Keeps other processes off the line while this one talks to the board: an advisory lock that
// every h7load takes, and the terminal's exclusive mode, which refuses other opens (except
// root's). Either held by another process means the port is in use.
void take_exclusively(int fd, const std::string& name) {
  // Without LOCK_NB the call would wait for the other holder instead of reporting it. The lock
  // ends when the descriptor closes, also when the process dies.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) in_use(name);
    line_gone(name, std::string("cannot lock: ") + std::strerror(errno));
  }
  if (::ioctl(fd, TIOCEXCL) != 0)
    line_gone(name, std::string("cannot take exclusively: ") + std::strerror(errno));
}

// Ends the exclusive mode before the descriptor closes, so that the next program may open the
// terminal while the other end (a pseudo-terminal's master) keeps it alive.
void release(int fd) {
  ::ioctl(fd, TIOCNXCL);
}

// The longest a write may wait for room on the line: the largest command at the slowest usable
// rate, with a margin.
constexpr milliseconds write_limit{2000};
// The longest a TCP connection may take to be set up.
constexpr std::chrono::seconds connect_limit{5};

// The other programs on `device`, for Port::sharing(); `taken` adds that a read found the input
// gone that poll() had reported.
std::string shared_with(const std::string& device, bool taken) {
  std::string who;
  for (const auto& holder : other_holders(device)) who += (who.empty() ? "" : ", ") + holder;
  if (who.empty() && taken) who = "a reader took input this one was told had come";
  return who;
}

// Describes the last call that failed, so it must run before another call replaces that error. The
// library allocates the text, which is copied and then freed here.
std::string sp_error() {
  char* text = sp_last_error_message();
  std::string s = text ? text : "unknown error";
  sp_free_error_message(text);
  return s;
}

// A serial device that libserialport knows: a UART, a USB-serial adapter, a CDC-ACM board.
class SerialPort final : public Port {
 public:
  SerialPort(std::string name, std::string device, sp_port* port, uint32_t baud)
      : Port(std::move(name)), device_(std::move(device)), port_(port) {
    if (sp_open(port_.get(), SP_MODE_READ_WRITE) != SP_OK) {
      if (sp_last_error_code() == EBUSY) in_use(this->name());
      throw Failure(
          ErrorCode::no_port, this->name() + ": cannot open: " + sp_error(),
          "check the permissions (the dialout group) and that no other program uses the port");
    }
    sp_port_config* config = nullptr;
    bool configured = sp_new_config(&config) == SP_OK;
    if (configured) {
      configured = sp_set_config_bits(config, 8) == SP_OK &&
                   sp_set_config_parity(config, SP_PARITY_NONE) == SP_OK &&
                   sp_set_config_stopbits(config, 1) == SP_OK &&
                   sp_set_config_flowcontrol(config, SP_FLOWCONTROL_NONE) == SP_OK &&
                   sp_set_config(port_.get(), config) == SP_OK;
      sp_free_config(config);
    }
    if (!configured) line_gone(this->name(), "cannot set 8N1 without flow control: " + sp_error());
    if (int fd = -1; sp_get_port_handle(port_.get(), &fd) == SP_OK) {
      take_exclusively(fd, this->name());
      exclusive_ = true;
    }
    set_baud(baud);
    ask_low_latency();
    sp_flush(port_.get(), SP_BUF_INPUT);
  }

  ~SerialPort() override {
    // This body runs before port_ is destroyed, so the descriptor is still open here.
    if (int fd = -1; exclusive_ && sp_get_port_handle(port_.get(), &fd) == SP_OK) release(fd);
  }

  void write(std::span<const uint8_t> bytes) override {
    sp_return r =
        sp_blocking_write(port_.get(), bytes.data(), bytes.size(), unsigned(write_limit.count()));
    if (r < 0 || size_t(r) != bytes.size()) line_gone(name(), "write failed: " + sp_error());
  }

  // Returns as soon as some bytes are there, perhaps fewer than the buffer holds, and 0 when the
  // limit passes without one.
  size_t read(std::span<uint8_t> buffer, milliseconds limit) override {
    // A limit of 0 would mean "for ever" to the blocking read.
    sp_return r = limit.count() <= 0
                      ? sp_nonblocking_read(port_.get(), buffer.data(), buffer.size())
                      : sp_blocking_read_next(port_.get(), buffer.data(), buffer.size(),
                                              unsigned(limit.count()));
    if (r < 0) line_gone(name(), "read failed: " + sp_error());
    return size_t(r);
  }

  void set_baud(uint32_t baud) override {
    if (sp_set_baudrate(port_.get(), int(baud)) != SP_OK) {
      throw Failure(
          ErrorCode::bad_argument,
          name() + ": the port cannot run at " + std::to_string(baud) + " baud: " + sp_error(),
          "choose another rate with --baud or --fast-baud");
    }
  }

  // Returns an empty string when there is nothing to advise. For /dev/ttyUSB0 it looks up the
  // timer under "ttyUSB0"; a device without such a file adds nothing about a timer.
  std::string latency_advice() const override {
    std::string device = std::filesystem::path(name()).filename().string();
    std::filesystem::path timer = "/sys/bus/usb-serial/devices/" + device + "/latency_timer";
    std::ifstream in(timer);
    int ms = 0;
    std::ostringstream advice;
    // 1 ms is what the advice asks for, so only larger values are mentioned.
    if (in >> ms && ms > 1) {
      advice << "the USB adapter's latency timer is " << ms << " ms; lower it with 'echo 1 > "
             << timer.string() << "' (as root) or 'setserial " << name() << " low_latency'";
    }
    if (!low_latency_) {
      if (advice.tellp() > 0) advice << "; ";
      advice << "the driver refused low-latency mode (ASYNC_LOW_LATENCY)";
    }
    return advice.str();
  }

  std::string sharing() const override { return shared_with(device_, false); }

 private:
  // Asks the driver to hand each received byte on at once instead of batching. Not every
  // driver allows it; the latency advice says so then.
  void ask_low_latency() {
    int fd = -1;
    if (sp_get_port_handle(port_.get(), &fd) != SP_OK) return;
    // The current settings are read first and written back with one flag added, so the driver's
    // other settings stay as they are. On each early return low_latency_ remains false, and the
    // advice mentions it.
    serial_struct ss{};
    if (ioctl(fd, TIOCGSERIAL, &ss) != 0) return;
    ss.flags |= static_cast<int>(ASYNC_LOW_LATENCY);
    low_latency_ = ioctl(fd, TIOCSSERIAL, &ss) == 0;
  }

  // Closing a port that never opened is refused harmlessly by libserialport.
  struct Release {
    // Closing comes first because it still needs the structure that the second call frees.
    void operator()(sp_port* p) const {
      sp_close(p);
      sp_free_port(p);
    }
  };
  std::string device_;
  std::unique_ptr<sp_port, Release> port_;
  bool low_latency_ = false;
  bool exclusive_ = false;
};

// A line on a plain, non-blocking file descriptor: a pseudo-terminal or a socket.
class FdPort : public Port {
 public:
  // A derived destructor runs before this one, so TerminalPort can still use the descriptor to end
  // the exclusive mode.
  ~FdPort() override {
    if (fd_ >= 0) ::close(fd_);
  }

  void write(std::span<const uint8_t> bytes) override {
    auto give_up = std::chrono::steady_clock::now() + write_limit;
    while (!bytes.empty()) {
      ssize_t n = socket_ ? ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                          : ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        wait_for(POLLOUT, give_up, "write");
        continue;
      }
      if (n <= 0) line_gone(name(), std::string("write failed: ") + std::strerror(errno));
      bytes = bytes.subspan(size_t(n));
    }
  }

  size_t read(std::span<uint8_t> buffer, milliseconds limit) override {
    auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (!wait_for(POLLIN, give_up, "read")) return 0;
      ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n > 0) {
        keep_last_words(buffer.first(size_t(n)));
        return size_t(n);
      }
      if (n == 0 || errno == EIO) closed();
      if (errno == EINTR) return 0;
      if (errno != EAGAIN) line_gone(name(), std::string("read failed: ") + std::strerror(errno));
      // poll() said input had come, and another reader of the line took it first.
      taken_ = true;
    }
  }

  std::string sharing() const override { return shared_with(device_, taken_); }

 protected:
  FdPort(std::string name, std::string device, int fd, bool socket)
      : Port(std::move(name)), device_(std::move(device)), fd_(fd), socket_(socket) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  int fd() const { return fd_; }

 private:
  // Waits until `events` are possible, or `give_up` has passed, or a signal came: whether they
  // are. Throws when the other end has closed the line.
  bool wait_for(short events, std::chrono::steady_clock::time_point give_up, const char* doing) {
    auto left = std::chrono::ceil<milliseconds>(give_up - std::chrono::steady_clock::now());
    pollfd p{fd_, events, 0};
    int r = ::poll(&p, 1, int(std::max<int64_t>(0, left.count())));
    if (r < 0 && errno == EINTR) return false;
    if (r < 0) line_gone(name(), std::string(doing) + ": poll failed: " + std::strerror(errno));
    if (r == 0 && events == POLLOUT) line_gone(name(), "the line takes no more output");
    if (r == 0) return false;
    if (!(p.revents & events)) closed();
    return true;
  }

  // The last line of text the other end sent, for the message when it closes the line: an
  // emulated board that serves another client says so before it closes a second one.
  void keep_last_words(std::span<const uint8_t> bytes) {
    for (uint8_t c : bytes) {
      if (c == '\n') {
        if (!line_.empty()) last_words_ = std::exchange(line_, {});
      } else if (c >= 0x20 && c < 0x7F && line_.size() < 200) {
        line_ += char(c);
      } else if (c != '\r') {
        line_.clear();
      }
    }
  }

  [[noreturn]] void closed() {
    if (last_words_.empty()) line_gone(name(), "the other end closed the line");
    if (last_words_.find("in use") != std::string::npos) {
      throw Failure(ErrorCode::port_in_use, name() + " is in use: \"" + last_words_ + "\"",
                    "another host holds the board; wait for it to finish or end it");
    }
    line_gone(name(), "the other end closed the line, saying \"" + last_words_ + "\"");
  }

  std::string device_;  // empty for a socket
  int fd_;
  bool socket_;
  bool taken_ = false;
  std::string line_, last_words_;  // the text line being received, the last one whole
};

// A terminal that libserialport does not enumerate, such as the pseudo-terminal a simulated
// board serves. A pseudo-terminal has no line rate: any rate is taken and changes nothing.
class TerminalPort final : public FdPort {
 public:
  TerminalPort(std::string name, std::string device, int fd, uint32_t baud)
      : FdPort(std::move(name), std::move(device), fd, false) {
    take_exclusively(fd, this->name());
    exclusive_ = true;
    struct stat st {};
    // Unix 98 pseudo-terminal slaves have the device majors 136 to 143.
    pseudo_ = fstat(fd, &st) == 0 && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
    termios t{};
    if (tcgetattr(fd, &t) != 0) line_gone(this->name(), "not a terminal");
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~(CSTOPB | CRTSCTS);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    apply(t, baud);
    tcflush(fd, TCIFLUSH);
  }

  ~TerminalPort() override {
    if (exclusive_) release(fd());
  }

  void set_baud(uint32_t baud) override {
    // Starts from the terminal's present settings, so raw mode survives a rate change.
    termios t{};
    if (tcgetattr(fd(), &t) != 0) line_gone(name(), "not a terminal");
    apply(t, baud);
  }

 private:
  void apply(termios& t, uint32_t baud) {
    if (!pseudo_) {
      speed_t speed = to_speed(baud);
      if (speed == B0) {
        throw Failure(
            ErrorCode::bad_argument,
            name() + ": " + std::to_string(baud) + " baud is not a rate this terminal offers",
            "choose another rate with --baud or --fast-baud");
      }
      cfsetispeed(&t, speed);
      cfsetospeed(&t, speed);
    }
    if (tcsetattr(fd(), TCSANOW, &t) != 0) {
      line_gone(name(), std::string("cannot configure: ") + std::strerror(errno));
    }
  }

  // termios takes constants, not numbers, so only the listed rates work, without rounding: 250000
  // is not among them and gives B0.
  static speed_t to_speed(uint32_t baud) {
    static constexpr std::pair<uint32_t, speed_t> rates[] = {
        {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
        {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
        {921600, B921600},   {1000000, B1000000}, {1500000, B1500000}, {2000000, B2000000},
        {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000}};
    for (auto [rate, speed] : rates)
      if (rate == baud) return speed;
    return B0;
  }

  bool pseudo_ = false;
  bool exclusive_ = false;
};

// A byte stream over TCP, as an emulated board offers it. The line has no rate of its own, so
// a rate change concerns only the board's end.
class TcpPort final : public FdPort {
 public:
  TcpPort(std::string name, int fd) : FdPort(std::move(name), {}, fd, true) {}
  void set_baud(uint32_t) override {}
};

struct TcpAddress {
  std::string host, service;
};

// tcp:HOST:PORT with a port number from 1 to 65535; HOST may be an IPv6 address in brackets.
TcpAddress split_tcp(const std::string& address) {
  std::string rest = address.substr(4);
  size_t colon = rest.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size()) {
    throw Failure(ErrorCode::bad_argument, address + ": a TCP port is written tcp:HOST:PORT",
                  "for example tcp:127.0.0.1:4000");
  }
  std::string host = rest.substr(0, colon), service = rest.substr(colon + 1);
  unsigned number = 0;
  auto [end, error] = std::from_chars(service.data(), service.data() + service.size(), number);
  if (error != std::errc{} || end != service.data() + service.size() || number < 1 ||
      number > 65535) {
    throw Failure(ErrorCode::bad_argument,
                  address + ": " + service + " is not a TCP port number from 1 to 65535",
                  "for example tcp:127.0.0.1:4000");
  }
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return {host, std::to_string(number)};
}

std::unique_ptr<Port> open_tcp(const std::string& address) {
  auto [host, service] = split_tcp(address);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int e = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); e != 0) {
    throw Failure(ErrorCode::no_port, address + ": " + gai_strerror(e),
                  "check the host name and port number");
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
  std::string error = "no address";
  for (addrinfo* a = found; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    // A connection that is neither made nor refused gives up at the limit (EINPROGRESS).
    timeval limit{connect_limit.count(), 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return std::make_unique<TcpPort>(address, fd);
    }
    const int why = errno;
    ::close(fd);
    if (why == EINTR) stop_if_interrupted(address, "connecting");
    error = why == EINPROGRESS ? "no answer within " + std::to_string(connect_limit.count()) + " s"
                               : std::strerror(why);
  }
  throw Failure(ErrorCode::no_port, address + ": cannot connect: " + error,
                "check that the emulator is running and listening there");
}

class TracingPort final : public Port {
 public:
  // The base is initialised first, so inner->name() is read before `inner` is moved away. The log
  // and the lock are held by reference and must outlive the port.
  TracingPort(std::unique_ptr<Port> inner, std::ostream& log, std::mutex& lock,
              std::chrono::steady_clock::time_point start)
      : Port(inner->name()), inner_(std::move(inner)), log_(log), lock_(lock), start_(start) {}

  void write(std::span<const uint8_t> bytes) override {
    trace('>', bytes);
    inner_->write(bytes);
  }
  size_t read(std::span<uint8_t> buffer, milliseconds limit) override {
    size_t n = inner_->read(buffer, limit);
    if (n > 0) trace('<', buffer.first(n));
    return n;
  }
  void set_baud(uint32_t baud) override {
    {
      std::lock_guard guard(lock_);
      log_ << stamp() << name() << " = " << baud << " baud" << std::endl;
    }
    inner_->set_baud(baud);
  }
  std::string latency_advice() const override { return inner_->latency_advice(); }
  std::string sharing() const override { return inner_->sharing(); }
  std::chrono::steady_clock::time_point now() const override { return inner_->now(); }
  void pause(milliseconds duration) override { inner_->pause(duration); }

 private:
  // Seconds since the common start, padded to line up: 1.5 gives "1.500000" after four spaces,
  // then one more space.
  std::string stamp() const {
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    char text[32];
    std::snprintf(text, sizeof text, "%12.6f ", s);
    return text;
  }

  // The whole line is built before the lock is taken, which keeps the locked part short and the
  // line in one piece.
  void trace(char direction, std::span<const uint8_t> bytes) {
    std::ostringstream line;
    line << stamp() << name() << ' ' << direction;
    // The conversion to int is needed because a uint8_t prints as a character: the bytes 1 and 255
    // appear as "01 ff".
    for (uint8_t b : bytes) line << ' ' << std::hex << std::setw(2) << std::setfill('0') << int(b);
    std::lock_guard guard(lock_);
    log_ << line.str() << std::endl;
  }

  std::unique_ptr<Port> inner_;
  std::ostream& log_;
  std::mutex& lock_;
  std::chrono::steady_clock::time_point start_;
};

std::string file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISBLK(mode)) return "a block device";
  return "a file";
}

}  // namespace

// The default really sleeps; it is virtual, so a port with a clock of its own can override it.
void Port::pause(milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

std::unique_ptr<Port> open_port(const std::string& address, uint32_t baud) {
  if (address.starts_with("tcp:")) return open_tcp(address);
  std::error_code ec;
  std::string path = std::filesystem::canonical(address, ec).string();
  if (ec == std::errc::no_such_file_or_directory)
    throw Failure(ErrorCode::no_port, address + ": no such port",
                  "see the ports present with 'h7load list'");
  if (ec)
    throw Failure(ErrorCode::bad_argument,
                  address + ": not a port: " +
                      (ec == std::errc::too_many_symbolic_link_levels ? "a loop of symbolic links"
                                                                      : ec.message()),
                  "give a serial device, a pseudo-terminal or tcp:HOST:PORT");
  // Opening a directory, FIFO or file would wait for a writer or take a file for a line.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISCHR(st.st_mode))
    throw Failure(ErrorCode::bad_argument,
                  address + ": not a serial port (" + file_kind(st.st_mode) + ")",
                  "give a serial device, a pseudo-terminal or tcp:HOST:PORT");
  sp_port* port = nullptr;
  if (sp_get_port_by_name(path.c_str(), &port) == SP_OK)
    return std::make_unique<SerialPort>(address, path, port, baud);
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0 && errno == EBUSY) in_use(address);
  if (fd < 0) {
    throw Failure(
        ErrorCode::no_port, address + ": cannot open: " + std::strerror(errno),
        "check the permissions (the dialout group) and that no other program uses the port");
  }
  if (!isatty(fd)) {
    ::close(fd);
    throw Failure(ErrorCode::bad_argument, address + ": not a serial port",
                  "give a serial device, a pseudo-terminal or tcp:HOST:PORT");
  }
  return std::make_unique<TerminalPort>(address, path, fd, baud);
}

// A key for telling whether two addresses mean the same line: a link and its device give the same
// path, and so do "tcp:HOST:04000" and "tcp:HOST:4000". Host names are not resolved, so two names
// of one machine differ. A path that does not exist is returned as given.
std::string port_identity(const std::string& address) {
  if (address.starts_with("tcp:")) {
    auto [host, service] = split_tcp(address);
    return "tcp:" + host + ":" + service;
  }
  std::error_code ec;
  std::string path = std::filesystem::canonical(address, ec).string();
  return ec ? address : path;
}

std::unique_ptr<Port> trace_port(std::unique_ptr<Port> inner, std::ostream& log, std::mutex& lock,
                                 std::chrono::steady_clock::time_point start) {
  return std::make_unique<TracingPort>(std::move(inner), log, lock, start);
}

std::vector<PortInfo> list_ports() {
  sp_port** ports = nullptr;
  if (sp_list_ports(&ports) != SP_OK)
    throw Failure(ErrorCode::no_port, "cannot list the serial ports: " + sp_error());
  std::unique_ptr<sp_port*, decltype(&sp_free_port_list)> owned(ports, &sp_free_port_list);
  auto text = [](const char* s) { return std::string(s ? s : ""); };
  std::vector<PortInfo> found;
  for (sp_port** p = ports; *p; ++p) {
    PortInfo info;
    info.name = text(sp_get_port_name(*p));
    info.description = text(sp_get_port_description(*p));
    if (sp_get_port_transport(*p) == SP_TRANSPORT_USB) {
      info.usb = true;
      sp_get_port_usb_vid_pid(*p, &info.vid, &info.pid);
      info.serial = text(sp_get_port_usb_serial(*p));
      info.manufacturer = text(sp_get_port_usb_manufacturer(*p));
      info.product = text(sp_get_port_usb_product(*p));
    }
    found.push_back(std::move(info));
  }
  return found;
}

}  // namespace h7load
