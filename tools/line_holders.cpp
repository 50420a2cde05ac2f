#include "line_holders.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>

namespace h7load {
namespace {

namespace fs = std::filesystem;

// Unix 98 pseudo-terminal slaves have the device majors 136 to 143, 256 minors each; their
// masters are opened through /dev/ptmx (5, 2), and the kernel gives the index in fdinfo.
constexpr unsigned first_pty_major = 136, last_pty_major = 143;
const dev_t ptmx = makedev(5, 2);

std::optional<unsigned> pty_index(dev_t device) {
  unsigned m = major(device);
  if (m < first_pty_major || m > last_pty_major) return std::nullopt;
  return (m - first_pty_major) * 256 + minor(device);
}

std::optional<unsigned> master_index(const fs::path& process, const std::string& fd) {
  std::ifstream info(process / "fdinfo" / fd);
  for (std::string line; std::getline(info, line);) {
    unsigned index = 0;
    if (line.starts_with("tty-index:") && std::istringstream(line.substr(10)) >> index)
      return index;
  }
  return std::nullopt;
}

std::string process_name(const fs::path& process) {
  std::ifstream comm(process / "comm");
  std::string name;
  std::getline(comm, name);
  return name.empty() ? "a program" : name;
}

}  // namespace

std::vector<std::string> other_holders(const fs::path& device) {
  struct stat wanted {};
  if (::stat(device.c_str(), &wanted) != 0 || !S_ISCHR(wanted.st_mode)) return {};
  const auto index = pty_index(wanted.st_rdev);
  const std::string self = std::to_string(::getpid());
  std::vector<std::string> holders;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    unsigned number = 0;
    auto [end, error] = std::from_chars(pid.data(), pid.data() + pid.size(), number);
    if (error != std::errc{} || end != pid.data() + pid.size() || pid == self) continue;
    bool holds = false, serves = false;
    std::error_code fd_ec;
    for (const auto& fd : fs::directory_iterator(entry.path() / "fd", fd_ec)) {
      struct stat st {};
      if (::stat(fd.path().c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
      if (st.st_rdev == wanted.st_rdev) holds = true;
      if (index && st.st_rdev == ptmx &&
          master_index(entry.path(), fd.path().filename().string()) == index)
        serves = true;
    }
    if (holds && !serves) holders.push_back(process_name(entry.path()) + " (pid " + pid + ")");
  }
  return holders;
}

}  // namespace h7load
