// The common shape of every peripheral model: a named register block, reset to its reset
// values, read and written by offset. Accesses the chip would not accept are reported to the
// shared firmware-error list with the block's and the register's names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/format.h"

namespace sim {

// The diagnostics' formatting.
using util::format;

// The firmware errors recorded so far; tests fail on any.
class FirmwareErrors {
 public:
  void add(std::string message) { list_.push_back(std::move(message)); }
  const std::vector<std::string>& list() const { return list_; }
  void clear() { list_.clear(); }

 private:
  std::vector<std::string> list_;
};

class Device {
 public:
  Device(std::string name, uint32_t base, FirmwareErrors& errors)
      : name_(std::move(name)), base_(base), errors_(errors) {}
  virtual ~Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const std::string& name() const { return name_; }
  uint32_t base() const { return base_; }

  // Every register back to its reset value (a system reset). State that the chip keeps across
  // a system reset (the backup domain) is left alone.
  virtual void reset() = 0;

  // A firmware access. The default read returns value(); an offset without a register is a
  // firmware error and reads 0.
  virtual uint32_t read(uint32_t offset);
  virtual void write(uint32_t offset, uint32_t value) = 0;
  // An 8- or 16-bit write (bytes 1 or 2, the value in its low bits) at offset, aligned to its
  // size. Returns false, with nothing done, where the register takes 32-bit writes only: the
  // default for every register of every block.
  virtual bool write_narrow(uint32_t offset, unsigned bytes, uint32_t value);

  // The value a read at offset returns, without side effects; nullopt when no register is there.
  virtual std::optional<uint32_t> value(uint32_t offset) const = 0;
  // Sets a register's state as the hardware would, read-only registers included. Returns false
  // when offset holds no state that can be set (no register, a constant, a write-only operation).
  virtual bool poke(uint32_t offset, uint32_t value) = 0;

 protected:
  void error(std::string message) { errors_.add(std::move(message)); }
  void unknown_offset(bool write, uint32_t offset);
  // reg is the register's name without the block prefix, e.g. "IDR".
  void read_only(const char* reg, uint32_t offset);
  // A feature of the chip the model does not have.
  void unimplemented(const std::string& what);

 private:
  std::string name_;
  uint32_t base_;
  FirmwareErrors& errors_;
};

}  // namespace sim
