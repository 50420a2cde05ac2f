// The host kit: runs firmware code in this process on a virtual clock, against a chip behind a
// Bus, with UART7 on a Link. Everything happens on the calling thread: timer callbacks and
// arriving bytes are delivered only inside the kit's calls and bus accesses, in time order.
//
// Misuse of the kernel or the serial driver (the lock taken twice, an I-class call without it, a
// timer armed twice, a read on a port not started, a wait with nothing that could ever end it)
// is a firmware bug: the kit prints what happened and aborts. Bytes that reach a port before
// its first start wait in the link until the port is started.
//
// Firmware keeps its state in statics, which only a new process starts afresh: run one board,
// powered on once, per process (ctest runs every test case in its own process).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "kit/host/bus.h"
#include "kit/host/link.h"

namespace kit::host {

namespace detail {
class HostState;
}

constexpr uint64_t us(uint64_t n) {
  return n * 1000;
}
constexpr uint64_t ms(uint64_t n) {
  return n * 1000000;
}
constexpr uint64_t sec(uint64_t n) {
  return n * 1000000000;
}

struct Options {
  // Paced: while the firmware waits, virtual time follows real time (for a live peer on a pty
  // or socket, whose input arrives on its own). Otherwise every wait skips straight to the next
  // event, and input arrives only at the times the links name (Link::next_arrival_ns).
  bool paced = false;
  // Virtual time one bus access costs.
  uint64_t access_ns = 5;
};

enum class Ended {
  returned,    // the firmware function returned
  stopped,     // the stop time was reached, or stop() was called
  power_lost,  // the chip lost power
  handoff,     // the firmware branched into another image (cpu_start_image)
  // A bus error the core did not ignore (a read of a flash word with broken ECC outside
  // FAULTMASK with SCB_CCR.BFHFNMIGN): on the chip a HardFault, whose handler spins until reset.
  hard_fault,
};

// The core's state as the firmware's core operations (kit/cpu.h) left it.
struct CpuState {
  bool primask = false;
  bool faultmask = false;
  uint32_t basepri = 0;
  uint32_t fpscr = 0;
  struct Start {
    uint32_t basepri;
    uint32_t sp;  // MSP and the current stack pointer
    uint32_t pc;
  };
  // Set by the branch into another image.
  std::optional<Start> started;
};

class Host {
 public:
  // Power-on: time 0, no alarm set, SD7 on uart7 and SD8 on nothing, both stopped. The timer
  // list is a firmware static like the others: empty in a fresh process.
  Host(Bus& bus, Link& uart7, Options options = {});
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  uint64_t now_ns() const;
  // The run ends once virtual time reaches at_ns.
  void stop_at(uint64_t at_ns);
  // Asks the run to end at the next kit call (async-signal-safe).
  void stop();
  // Runs fn on this thread until it returns, the stop time passes or the chip loses power.
  Ended run(const std::function<void()>& fn);

  const CpuState& cpu() const;

 private:
  std::unique_ptr<detail::HostState> state_;
};

}  // namespace kit::host
