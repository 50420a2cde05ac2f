// A file a program reads as its input (an image, a firmware file): opened only when it is a
// regular file, so that a FIFO, a directory or a device neither blocks the open nor feeds an
// endless read, and read with a bound.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace util {

// What is wrong with an input file, as "PATH: why" ("is a directory, not a file").
class InputFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class InputFile {
 public:
  // Opens `path` for reading; throws InputFileError when it is missing, not a regular file, a
  // loop of symbolic links, or cannot be opened.
  explicit InputFile(const std::filesystem::path& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // The size when it was opened.
  uint64_t size() const { return size_; }
  // Reads from the current position to the end, at most `limit` bytes; throws InputFileError
  // when the file holds more (it grew) or cannot be read.
  std::vector<uint8_t> read(uint64_t limit);

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

}  // namespace util
