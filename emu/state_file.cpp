#include "emu/state_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace emu {

StateFile::StateFile(std::filesystem::path path, size_t size, std::string what,
                     std::string wrong_size)
    : path_(std::move(path)),
      size_(size),
      what_(std::move(what)),
      wrong_size_(std::move(wrong_size)) {}

StateFile::~StateFile() {
  if (fd_ >= 0) close(fd_);
  if (loaded_fd_ >= 0) close(loaded_fd_);
}

void StateFile::fail(const std::string& why) const {
  throw std::runtime_error(path_.string() + ": " + why);
}

void StateFile::lock_failed(int error) const {
  if (error == EWOULDBLOCK) fail("in use by another h7emu; give each board a file of its own");
  fail("cannot lock the " + what_ + ": " + std::strerror(error));
}

bool StateFile::load(std::span<uint8_t> into) {
  // Non-blocking, so that opening a FIFO does not wait for a writer; it is refused below.
  const int fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    fail("cannot open the " + what_ + ": " + std::strerror(errno));
  }
  loaded_fd_ = fd;
  struct stat st {};
  if (fstat(fd, &st) != 0) fail("cannot look at the " + what_ + ": " + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) fail("a directory, not a " + what_);
  if (!S_ISREG(st.st_mode)) fail("not a regular file, so not a " + what_);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) lock_failed(errno);
  if (static_cast<size_t>(st.st_size) != size_) {
    fail(std::to_string(st.st_size) + " bytes, not a " + what_ + " (" + std::to_string(size_) +
         " bytes); " + wrong_size_);
  }
  size_t got = 0;
  while (got < size_) {
    const ssize_t n = read(fd, into.data() + got, size_ - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot read the " + what_ + ": " + std::strerror(errno));
    if (n == 0) fail("the " + what_ + " ended early");
    got += static_cast<size_t>(n);
  }
  return true;
}

void StateFile::replace(std::span<const uint8_t> all) {
  auto tmp = path_;
  tmp += ".tmp";
  // Truncated only once locked: another h7emu may be writing this temporary file.
  const int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) fail("cannot create " + tmp.string() + ": " + std::strerror(errno));
  const auto give_up = [&](const std::string& why) {
    const int e = errno;
    close(fd);
    unlink(tmp.c_str());
    fail(why + ": " + std::strerror(e));
  };
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    close(fd);
    lock_failed(e);
  }
  if (ftruncate(fd, 0) != 0) give_up("cannot write the " + what_);
  size_t done = 0;
  while (done < all.size()) {
    const ssize_t n = write(fd, all.data() + done, all.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) give_up("cannot write the " + what_);
    done += static_cast<size_t>(n);
  }
  if (rename(tmp.c_str(), path_.c_str()) != 0) give_up("cannot replace the " + what_);
  // The new file is locked before it takes the name, and the old one until it has lost it, so
  // another h7emu opening the name meanwhile finds a locked file either way.
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
  if (loaded_fd_ >= 0) close(loaded_fd_);
  loaded_fd_ = -1;
}

void StateFile::write_at(size_t offset, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("cannot write the " + what_ + ": " + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
}

}  // namespace emu
