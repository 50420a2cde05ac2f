#include "util/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace util {
namespace {

std::string kind(mode_t mode) {
  if (S_ISDIR(mode)) return "is a directory, not a file";
  if (S_ISFIFO(mode)) return "is a FIFO, not a regular file";
  if (S_ISSOCK(mode)) return "is a socket, not a regular file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device, not a regular file";
  return "is not a regular file";
}

std::string open_error(int error) {
  if (error == ENOENT) return "no such file";
  if (error == ELOOP) return "a loop of symbolic links";
  return std::string("cannot open: ") + std::strerror(error);
}

}  // namespace

InputFile::InputFile(const std::filesystem::path& path) : path_(path) {
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) throw InputFileError(path.string() + ": " + open_error(errno));
  struct stat st {};
  if (::fstat(fd_, &st) != 0)
    throw InputFileError(path.string() + ": cannot look at it: " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    throw InputFileError(path.string() + ": " + kind(st.st_mode));
  }
  size_ = uint64_t(st.st_size);
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<uint8_t> InputFile::read(uint64_t limit) {
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw InputFileError(path_.string() + ": cannot read: " + std::strerror(errno));
    if (n == 0) return bytes;
    if (uint64_t(n) > limit - bytes.size())
      throw InputFileError(path_.string() + ": more than " + std::to_string(limit) + " bytes");
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
}

}  // namespace util
