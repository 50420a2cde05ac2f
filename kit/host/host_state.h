// The host kit's private state: the one active board's clock, timer alarm, event delivery and
// the end of a run. Shared by the kit's own sources only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>

#include "kit/host/bus.h"
#include "kit/host/host.h"
#include "kit/host/link.h"
#include "kit/kernel.h"
#include "kit/serial.h"

namespace kit::host::detail {

constexpr uint64_t never = std::numeric_limits<uint64_t>::max();

// Thrown by a kit call or bus access that finds the run over; caught by Host::run.
struct RunEnd {
  Ended why;
};

// A firmware bug the kit detects: a clear message on stderr, then abort.
[[noreturn]] void kit_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

class HostState {
 public:
  HostState(Bus& bus, Link& uart7, Options options);

  Bus& bus() { return bus_; }
  uint64_t now() const { return now_; }
  void set_stop_at(uint64_t at_ns) {
    stop_at_ = at_ns;
    quiet_known_ = false;
  }
  void request_stop() { stop_requested_.store(true, std::memory_order_relaxed); }

  // Throws RunEnd when the stop time is reached, a stop was asked for or the chip is dead.
  void check_alive();
  // Called by Host::run after a run ended early: the code that held the lock or ran as a
  // callback was abandoned.
  void abandon_context();

  // Moves time forward to t, delivering events at their own times; the run ends at the stop
  // time. Delivers nothing while interrupts are masked (lock held, or inside a callback).
  void advance_to(uint64_t t);
  // Waits until cond() holds or time reaches deadline (never: no limit); true when cond held.
  // Paced runs spend real time here; others skip from event to event.
  bool wait_until(uint64_t deadline, const std::function<bool()>& cond);

  // Bus access bookkeeping: time, events and the poll skip.
  void before_access() {
    const uint64_t t = now_ + options_.access_ns;
    // Inside a known quiet time the chip stays powered (it loses power only in a write or at its
    // next change, each of which ends the quiet time) and the stop time is still ahead: only a
    // stop() needs a look.
    if (quiet_known_ && t < quiet_ && !stop_requested_.load(std::memory_order_relaxed)) {
      now_ = t;
      bus_.set_time(now_);
      return;
    }
    before_access_outside_quiet();
  }
  void before_read(uint32_t addr);
  void after_read(uint32_t addr, uint32_t value);
  void other_access() { poll_.valid = false; }
  // The bus's next change may have moved (a write, a read of a register).
  void bus_changed() { bus_change_known_ = quiet_known_ = false; }
  // A data read of len bytes at addr has been made: when the bus answered it with an error, the
  // run ends in a HardFault unless FAULTMASK and SCB_CCR.BFHFNMIGN have the core ignore it.
  void after_data_read(uint32_t addr, uint32_t len);

  // Core state (kit/cpu.h).
  CpuState& cpu() { return cpu_; }

  // Kernel.
  bool locked() const { return locked_; }
  bool in_callback() const { return in_callback_; }
  void lock();
  void unlock();
  // The system time in ticks, and the virtual timers' alarm: when virtual time reaches it, the
  // timer list is served as the chip's TIM5 interrupt serves it.
  systime_t ticks() const;
  void set_alarm(systime_t t);
  void stop_alarm();

  // Serial ports: the link behind a driver object (null for none) and whether it runs. The
  // caller may change the link's arrivals (transmit, set_baud) or the port's state, so the
  // quiet time is worked out afresh afterwards.
  Link* link_of(const SerialDriver* sdp);
  // Delivers due events and, for live links, whatever has arrived by now.
  void deliver_due(bool live);

 private:
  void before_access_outside_quiet();
  bool masked() const {
    return locked_ || in_callback_ || cpu_.primask || cpu_.faultmask || cpu_.basepri != 0;
  }
  std::optional<uint64_t> next_event() const;
  // next_event() kept between the changes that can move it; never for none.
  uint64_t next_event_at();
  Link* port_link(const SerialDriver* sdp) const { return sdp == &SD7 ? uart7_ : nullptr; }
  // Before this time nothing is due: no alarm, no arrival on a running port, no change of the
  // chip on its own (Bus::next_change_ns), not the stop time. A bus access inside it only moves
  // the clock. Kept while those stay as they were; a paced run works it out at every look, as a
  // live link's input arrives on its own.
  uint64_t quiet_until() { return quiet_known_ && now_ < quiet_ ? quiet_ : work_out_quiet(); }
  uint64_t work_out_quiet();
  void forget_quiet() { events_known_ = quiet_known_ = false; }
  void fire_alarm();
  void receive(Link& link, SerialDriver& sd);
  uint64_t spend_real(uint64_t span_ns);

  Bus& bus_;
  Options options_;
  Link* uart7_;
  uint64_t now_ = 0;
  uint64_t stop_at_ = never;
  std::atomic<bool> stop_requested_{false};
  bool locked_ = false;
  bool in_callback_ = false;
  CpuState cpu_;

  std::optional<uint64_t> alarm_ns_;

  bool events_known_ = false;
  uint64_t next_event_ = never;
  bool bus_change_known_ = false;
  uint64_t bus_change_ = never;
  bool quiet_known_ = false;
  uint64_t quiet_ = 0;

  struct Poll {
    bool valid = false;
    uint32_t addr = 0;
    uint32_t value = 0;
    unsigned repeats = 0;
  } poll_;
};

extern HostState* active_state;
[[noreturn]] void no_active_host(const char* caller);

// The active board's state; a kit error when no Host exists.
inline HostState& active(const char* caller) {
  if (active_state == nullptr) no_active_host(caller);
  return *active_state;
}

}  // namespace kit::host::detail
