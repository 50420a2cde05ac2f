// What the host kit needs of the chip it runs the firmware against: register and memory access
// on the chip's address map, barriers, and the chip's own sense of time.
#pragma once

#include <cstdint>
#include <optional>

namespace kit::host {

enum class Barrier { dsb, isb };

// Core operations that are not bus accesses (kit/cpu.h), reported so the chip side can record
// them in order with the accesses.
enum class CoreOp {
  disable_irq,
  enable_irq,
  set_basepri,
  set_faultmask,
  wfi,
  set_fpscr,
  start_image
};

class Bus {
 public:
  virtual ~Bus() = default;

  // The front end's virtual time, in ns, set before every access.
  virtual void set_time(uint64_t now_ns) = 0;
  // When, in ns, the next modelled operation completes on its own (a flash word programmed, a
  // sector erased); nullopt when nothing is under way. It moves only in a write32 (other than a
  // cache maintenance operation), a read32 outside the flash array or when time reaches it: the
  // kit keeps it between those.
  virtual std::optional<uint64_t> next_change_ns() const = 0;
  // False once a power cut has been injected: the board is dead until the next power-on. It
  // turns false only in a write32 or when time reaches next_change_ns().
  virtual bool powered() const = 0;

  virtual uint32_t read32(uint32_t addr) = 0;
  virtual void write32(uint32_t addr, uint32_t value) = 0;
  // A direct view of len bytes of memory-like address space (the flash array); an address that
  // is not such memory is a firmware error.
  virtual const uint8_t* view(uint32_t addr, uint32_t len) = 0;
  // Whether a data read of the len bytes at addr meets a bus error (a flash word with broken
  // ECC). read32 and view of them still answer, and the chip records the error as such a read
  // does; what the core makes of the bus error is the kit's business.
  virtual bool read_faults(uint32_t addr, uint32_t len) const = 0;
  // A register's current value, with no access made or recorded.
  virtual uint32_t peek(uint32_t addr) const = 0;
  virtual void barrier(Barrier kind) = 0;
  virtual void core_op(CoreOp /*op*/, uint32_t /*value*/) {}
};

}  // namespace kit::host
