// Helpers for the h7load tests: images, processes, a simulated board on a pseudo-terminal, a
// pseudo-terminal nobody serves and a TCP relay to a pseudo-terminal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace h7test {

inline constexpr uint32_t app_base = 0x08020000;
// Where the firmware area starts in h7sim's flash file (an image of the whole 2 MiB flash).
inline constexpr size_t area_in_flash_file = 0x20000;

// A fresh directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A startable application image of `size` bytes: stack pointer, reset vector inside the area,
// then bytes from `seed`, the last one not erased (0xFF); its reset handler (offset 0x200, in an
// image that long) loops on itself.
std::vector<uint8_t> make_app(size_t size, uint32_t seed);
void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);
void write_file(const std::filesystem::path& path, const std::string& text);
std::vector<uint8_t> read_file(const std::filesystem::path& path);
std::string read_text(const std::filesystem::path& path);

// A child process with its standard output and error in files.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::filesystem::path& out,
          const std::filesystem::path& err,
          const std::map<std::string, std::optional<std::string>>& env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void signal(int sig);
  int wait();  // exit status, or 128 + signal
  // The exit status once the process has ended, waiting up to `limit`; nullopt while it runs.
  std::optional<int> wait_for(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct Result {
  int exit;
  std::string out, err;
};

// Runs h7load with `args`, H7LOAD_PORT removed from its environment unless given in `env`.
Result h7load(const std::vector<std::string>& args, const TempDir& dir,
              const std::map<std::string, std::optional<std::string>>& env = {});
// Starts h7load without waiting; its output goes to dir/"async.out" and dir/"async.err".
std::unique_ptr<Process> h7load_async(const std::vector<std::string>& args, const TempDir& dir);

// The two boards a test can run h7load against: h7sim (the protocol code on this machine) and
// h7emu (the real firmware image on the emulated chip).
enum class BoardKind { h7sim, h7emu };

// A board serving the bootloader on a pseudo-terminal in real time, with its flash kept in a
// file.
class SimBoard {
 public:
  explicit SimBoard(const std::filesystem::path& flash_file, BoardKind kind = BoardKind::h7sim);
  ~SimBoard();
  const std::string& port() const { return port_; }
  // Ends the board with SIGTERM, which saves its flash file.
  void stop();
  // A pin reset (SIGHUP, h7sim only): the bootloader serves again after an application started.
  void reset();
  // The firmware area as the flash file holds it (after stop()).
  std::vector<uint8_t> area(size_t length) const;

 private:
  std::filesystem::path flash_file_, out_, err_;
  std::unique_ptr<Process> process_;
  std::string port_;
};

// A pseudo-terminal whose other end is held open and never answers.
class SilentPty {
 public:
  SilentPty();
  ~SilentPty();
  const std::string& port() const { return path_; }

 private:
  int master_ = -1, slave_ = -1;
  std::string path_;
};

// A pseudo-terminal whose other end answers each chunk of bytes it reads with what `answer`
// returns for it: a board that misbehaves in a chosen way, a loopback, an application.
class ScriptedPty {
 public:
  using Answer = std::function<std::vector<uint8_t>(const std::vector<uint8_t>& received)>;
  explicit ScriptedPty(Answer answer);
  ~ScriptedPty();
  const std::string& port() const { return path_; }

 private:
  void serve(Answer answer);
  int master_ = -1, slave_ = -1;
  int stop_[2] = {-1, -1};
  std::string path_;
  std::jthread thread_;
};

// Listens on 127.0.0.1 and relays the bytes of one connection to and from a pseudo-terminal.
class TcpRelay {
 public:
  explicit TcpRelay(const std::string& pty);
  ~TcpRelay();
  std::string port() const { return "tcp:127.0.0.1:" + std::to_string(tcp_port_); }

 private:
  void relay(std::string pty);
  int listener_ = -1;
  int tcp_port_ = 0;
  int stop_[2] = {-1, -1};
  std::jthread thread_;
};

}  // namespace h7test
