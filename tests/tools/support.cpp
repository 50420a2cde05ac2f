#include "support.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "target_build.h"

extern char** environ;

namespace h7test {
namespace {

using namespace std::chrono_literals;

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "h7load-test-XXXXXX").string();
  check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::vector<uint8_t> make_app(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> image(size);
  for (auto& b : image) b = uint8_t(rng());
  auto put = [&](size_t at, uint32_t w) {
    for (int i = 0; i < 4; ++i) image[at + i] = uint8_t(w >> (8 * i));
  };
  put(0, 0x20020000);
  put(4, app_base + 0x201);
  // The reset handler branches to itself (Thumb B .): on an emulated board the image runs and
  // keeps the line open, as an application does, instead of faulting on random code.
  if (size >= 0x202) {
    image[0x200] = 0xFE;
    image[0x201] = 0xE7;
  }
  image.back() = 0x5A;
  return image;
}

void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  check(bool(out), "write " + path.string());
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

std::vector<uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string read_text(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  return {bytes.begin(), bytes.end()};
}

Process::Process(const std::vector<std::string>& argv, const std::filesystem::path& out,
                 const std::filesystem::path& err,
                 const std::map<std::string, std::optional<std::string>>& env) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (!env.contains(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (value) env_text.push_back(name + "=" + *value);
  }
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int r = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (r != 0) throw std::runtime_error("posix_spawn " + argv[0] + ": " + std::strerror(r));
}

Process::~Process() {
  if (!status_) {
    signal(SIGKILL);
    wait();
  }
}

void Process::signal(int sig) {
  if (!status_) ::kill(pid_, sig);
}

int Process::wait() {
  if (!status_) {
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  return *status_;
}

std::optional<int> Process::wait_for(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    } else if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  return *status_;
}

Result h7load(const std::vector<std::string>& args, const TempDir& dir,
              const std::map<std::string, std::optional<std::string>>& env) {
  std::vector<std::string> argv{H7LOAD_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  auto environment = env;
  environment.try_emplace("H7LOAD_PORT", std::nullopt);
  Process p(argv, dir / "h7load.out", dir / "h7load.err", environment);
  int exit = p.wait();
  return {exit, read_text(dir / "h7load.out"), read_text(dir / "h7load.err")};
}

std::unique_ptr<Process> h7load_async(const std::vector<std::string>& args, const TempDir& dir) {
  std::vector<std::string> argv{H7LOAD_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<Process>(
      argv, dir / "async.out", dir / "async.err",
      std::map<std::string, std::optional<std::string>>{{"H7LOAD_PORT", std::nullopt}});
}

SimBoard::SimBoard(const std::filesystem::path& flash_file, BoardKind kind)
    : flash_file_(flash_file),
      out_(flash_file.string() + ".out"),
      err_(flash_file.string() + ".err") {
  std::vector<std::string> argv{H7SIM_PATH, "--flash", flash_file.string()};
  if (kind == BoardKind::h7emu) {
    argv = {H7EMU_PATH, "--firmware", (target_dir() / "h7boot.elf").string(), "--flash",
            flash_file.string()};
  }
  process_ = std::make_unique<Process>(argv, out_, err_);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = read_text(out_);
    if (auto at = text.find("uart7: ");
        at != std::string::npos && text.find('\n', at) != std::string::npos) {
      port_ = text.substr(at + 7, text.find('\n', at) - at - 7);
      return;
    }
    std::this_thread::sleep_for(5ms);
  }
  throw std::runtime_error(argv[0] + " did not name its port: " + read_text(err_));
}

SimBoard::~SimBoard() {
  stop();
}

void SimBoard::stop() {
  process_->signal(SIGTERM);
  process_->wait();
}

void SimBoard::reset() {
  process_->signal(SIGHUP);
}

std::vector<uint8_t> SimBoard::area(size_t length) const {
  auto flash = read_file(flash_file_);
  if (flash.size() < area_in_flash_file + length) throw std::runtime_error("flash file too short");
  return {flash.begin() + area_in_flash_file, flash.begin() + area_in_flash_file + length};
}

SilentPty::SilentPty() {
  char name[128];
  check(openpty(&master_, &slave_, name, nullptr, nullptr) == 0, "openpty");
  path_ = name;
}

SilentPty::~SilentPty() {
  ::close(slave_);
  ::close(master_);
}

ScriptedPty::ScriptedPty(Answer answer) {
  char name[128];
  check(openpty(&master_, &slave_, name, nullptr, nullptr) == 0, "openpty");
  termios t{};
  tcgetattr(slave_, &t);
  cfmakeraw(&t);
  tcsetattr(slave_, TCSANOW, &t);
  path_ = name;
  check(::pipe(stop_) == 0, "pipe");
  thread_ = std::jthread([this, answer = std::move(answer)] { serve(answer); });
}

ScriptedPty::~ScriptedPty() {
  char stop = 0;
  [[maybe_unused]] auto n = ::write(stop_[1], &stop, 1);
  thread_.join();
  ::close(stop_[0]);
  ::close(stop_[1]);
  ::close(slave_);
  ::close(master_);
}

void ScriptedPty::serve(Answer answer) {
  uint8_t buf[4096];
  for (;;) {
    pollfd fds[2] = {{master_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) <= 0 || fds[1].revents) return;
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) {
      std::this_thread::sleep_for(1ms);  // no opener yet: the slave side reports a hang-up
      continue;
    }
    auto reply = answer(std::vector<uint8_t>(buf, buf + n));
    if (!reply.empty() && ::write(master_, reply.data(), reply.size()) < 0) return;
  }
}

TcpRelay::TcpRelay(const std::string& pty) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(listener_ >= 0, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  check(::listen(listener_, 1) == 0, "listen");
  socklen_t len = sizeof addr;
  check(::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) == 0, "getsockname");
  tcp_port_ = ntohs(addr.sin_port);
  check(::pipe(stop_) == 0, "pipe");
  thread_ = std::jthread([this, pty] { relay(pty); });
}

TcpRelay::~TcpRelay() {
  char stop = 0;
  [[maybe_unused]] auto n = ::write(stop_[1], &stop, 1);
  thread_.join();
  ::close(stop_[0]);
  ::close(stop_[1]);
  ::close(listener_);
}

void TcpRelay::relay(std::string pty) {
  pollfd wait_accept[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
  if (::poll(wait_accept, 2, -1) <= 0 || (wait_accept[1].revents & POLLIN)) return;
  int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  int tty = ::open(pty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (conn < 0 || tty < 0) return;
  termios t{};
  tcgetattr(tty, &t);
  cfmakeraw(&t);
  tcsetattr(tty, TCSANOW, &t);
  uint8_t buf[4096];
  for (;;) {
    pollfd fds[3] = {{conn, POLLIN, 0}, {tty, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 3, -1) <= 0 || fds[2].revents) break;
    if (fds[0].revents) {
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0 || ::write(tty, buf, size_t(n)) != n) break;
    }
    if (fds[1].revents) {
      ssize_t n = ::read(tty, buf, sizeof buf);
      if (n <= 0 || ::send(conn, buf, size_t(n), MSG_NOSIGNAL) != n) break;
    }
  }
  ::close(conn);
  ::close(tty);
}

}  // namespace h7test
