#include "emu/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace emu {

StateFile::StateFile(std::filesystem::path path, size_t size, std::string what)
    : path_(std::move(path)), size_(size), what_(std::move(what)) {}

StateFile::~StateFile() {
  if (fd_ >= 0) close(fd_);
}

void StateFile::fail(const std::string& why) const {
  throw std::runtime_error(path_.string() + ": " + why);
}

bool StateFile::load(std::span<uint8_t> into) const {
  const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    fail(std::string("cannot open the ") + what_ + ": " + std::strerror(errno));
  }
  struct stat st {};
  const bool is_regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  size_t got = 0;
  if (is_regular && static_cast<size_t>(st.st_size) == size_) {
    while (got < size_) {
      const ssize_t n = read(fd, into.data() + got, size_ - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  const int read_errno = errno;
  close(fd);
  if (S_ISDIR(st.st_mode)) fail("a directory, not a " + what_);
  if (!is_regular) fail("not a regular file, so not a " + what_);
  if (static_cast<size_t>(st.st_size) != size_) {
    fail(std::to_string(st.st_size) + " bytes, but a " + what_ + " has " + std::to_string(size_));
  }
  if (got != size_)
    fail(std::string("cannot read the ") + what_ + ": " + std::strerror(read_errno));
  return true;
}

void StateFile::replace(std::span<const uint8_t> all) {
  auto tmp = path_;
  tmp += ".tmp";
  const int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) fail(std::string("cannot create ") + tmp.string() + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < all.size()) {
    const ssize_t n = write(fd, all.data() + done, all.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done != all.size() || fsync(fd) != 0) {
    const int e = errno;
    close(fd);
    unlink(tmp.c_str());
    fail(std::string("cannot write the ") + what_ + ": " + std::strerror(e));
  }
  if (rename(tmp.c_str(), path_.c_str()) != 0) {
    const int e = errno;
    close(fd);
    unlink(tmp.c_str());
    fail(std::string("cannot replace the ") + what_ + ": " + std::strerror(e));
  }
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

void StateFile::write_at(size_t offset, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(std::string("cannot write the ") + what_ + ": " + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
}

}  // namespace emu
