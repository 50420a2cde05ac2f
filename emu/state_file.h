// A file holding a fixed-size piece of the board's retained state (the flash array, the RTC
// backup registers), kept equal to it as it changes: written whole through a temporary file and
// a rename, then written through range by range, so that a process killed at any moment leaves
// a whole file holding every change made before it, as a power cut leaves the chip. The file is
// locked while it is in use, so two boards never share one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace emu {

class StateFile {
 public:
  // what: the file's kind in messages ("flash file"); wrong_size: what a file of another size
  // tells the user, after that size. Nothing is opened yet.
  StateFile(std::filesystem::path path, size_t size, std::string what, std::string wrong_size);
  ~StateFile();
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  // Fills `into` (of the file's size) from the file and keeps it locked; false, with `into`
  // untouched, when there is no file yet. A directory, an unreadable file, one of another size
  // or one another process has locked throws std::runtime_error with one line.
  bool load(std::span<uint8_t> into);
  // Replaces the file with `all` (creating it): a process killed meanwhile leaves the old file or
  // the new, never a part. The file is then held open, and locked, for write_at().
  void replace(std::span<const uint8_t> all);
  // Writes bytes at offset of the file replace() made, before returning.
  void write_at(size_t offset, std::span<const uint8_t> bytes);

 private:
  [[noreturn]] void fail(const std::string& why) const;
  [[noreturn]] void lock_failed(int error) const;

  std::filesystem::path path_;
  size_t size_;
  std::string what_;
  std::string wrong_size_;
  int fd_ = -1;         // the file replace() made
  int loaded_fd_ = -1;  // the file load() read, locked until replace() has put the new in place
};

}  // namespace emu
