// A block of registers that hold what is written and do nothing else: the model of peripherals
// whose behaviour this system does not depend on yet. Each register has its reset value and
// access kind; writes to read-only registers and accesses to other offsets are firmware errors.
#pragma once

#include <span>
#include <vector>

#include "sim/device.h"

namespace sim {

struct RegisterInfo {
  enum class Kind {
    rw,     // read and write
    ro,     // read-only: a write is a firmware error
    wo,     // write-only: reads 0
    rc_w0,  // flags: writing 0 clears a bit, writing 1 leaves it
    rc_w1,  // flags: writing 1 clears a bit, writing 0 leaves it
  };
  uint32_t offset;
  const char* name;
  uint32_t reset;
  Kind kind;
};

class RegisterFile : public Device {
 public:
  RegisterFile(std::string name, uint32_t base, FirmwareErrors& errors,
               std::span<const RegisterInfo> registers);

  void reset() override;
  void write(uint32_t offset, uint32_t value) override;
  std::optional<uint32_t> value(uint32_t offset) const override;
  bool poke(uint32_t offset, uint32_t value) override;

 private:
  std::optional<size_t> index_of(uint32_t offset) const;

  std::span<const RegisterInfo> registers_;
  std::vector<uint32_t> values_;
};

}  // namespace sim
