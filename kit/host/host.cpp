// The host kit's clock, kernel calls and event delivery.
#include "kit/host/host.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "hw/regs.h"
#include "kit/core/queue.h"
#include "kit/core/timers.h"
#include "kit/host/host_state.h"

namespace kit::host {

namespace detail {

namespace {

// Longest stretch of real time a paced wait spends in one go, so that stop() from a signal
// handler is seen soon even when nothing else happens.
constexpr uint64_t max_real_step_ns = ms(100);

constexpr uint64_t ticks_to_ns(uint64_t ticks) {
  return ticks * (sec(1) / CH_CFG_ST_FREQUENCY);
}

}  // namespace

void kit_error(const char* fmt, ...) {
  std::fputs("h7 host kit: firmware error: ", stderr);
  va_list args;
  va_start(args, fmt);
  std::vfprintf(stderr, fmt, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

HostState* active_state = nullptr;

void no_active_host(const char* caller) {
  kit_error("%s called with no Host running the firmware", caller);
}

HostState::HostState(Bus& bus, Link& uart7, Options options)
    : bus_(bus), options_(options), uart7_(&uart7) {}

void HostState::check_alive() {
  if (stop_requested_.load(std::memory_order_relaxed) &&
      stop_requested_.exchange(false, std::memory_order_relaxed)) {
    throw RunEnd{Ended::stopped};
  }
  if (now_ >= stop_at_) throw RunEnd{Ended::stopped};
  // The chip loses power only in a write or at its next change, which each end the known time
  // of that change.
  if (bus_change_known_ && now_ < bus_change_) return;
  if (!bus_.powered()) throw RunEnd{Ended::power_lost};
}

void HostState::abandon_context() {
  locked_ = false;
  in_callback_ = false;
  poll_ = {};
}

std::optional<uint64_t> HostState::next_event() const {
  std::optional<uint64_t> next = alarm_ns_;
  for (const SerialDriver* sd : {&SD7, &SD8}) {
    Link* link = port_link(sd);
    if (link == nullptr || sd->state != SD_READY) continue;
    if (auto at = link->next_arrival_ns(); at && (!next || *at < *next)) next = at;
  }
  return next;
}

uint64_t HostState::next_event_at() {
  if (options_.paced || next_event_ <= now_) events_known_ = false;
  if (!events_known_) {
    next_event_ = next_event().value_or(never);
    events_known_ = true;
  }
  return next_event_;
}

uint64_t HostState::work_out_quiet() {
  next_event_at();
  if (bus_change_ <= now_) bus_change_known_ = false;
  if (!bus_change_known_) {
    bus_change_ = bus_.next_change_ns().value_or(never);
    bus_change_known_ = true;
  }
  quiet_ = std::min(std::min(next_event_, bus_change_), stop_at_);
  quiet_known_ = !options_.paced;
  return quiet_;
}

void HostState::fire_alarm() {
  forget_quiet();
  alarm_ns_.reset();
  in_callback_ = true;
  vt_serve_alarm();
  in_callback_ = false;
}

void HostState::receive(Link& link, SerialDriver& sd) {
  forget_quiet();
  io_queue& q = sd.iqueue;
  link.receive(now_, [&q](uint8_t byte) { queue_receive(q, byte); });
}

void HostState::deliver_due(bool live) {
  if (masked()) return;
  // Only a paced run has live links; an unpaced one knows every arrival's time.
  live = live && options_.paced;
  // Inside the quiet time nothing is due; past it the events are looked up afresh.
  if (!live && now_ < quiet_until()) return;
  for (;;) {
    check_alive();
    auto next = next_event();
    if (!next || *next > now_) break;
    // Timers first when a timer and an arrival fall due together.
    if (alarm_ns_ == next) {
      fire_alarm();
      continue;
    }
    for (SerialDriver* sd : {&SD7, &SD8}) {
      Link* link = port_link(sd);
      if (link == nullptr || sd->state != SD_READY) continue;
      if (auto at = link->next_arrival_ns(); at && *at == *next) receive(*link, *sd);
    }
  }
  if (!live) return;
  for (SerialDriver* sd : {&SD7, &SD8}) {
    Link* link = port_link(sd);
    if (link != nullptr && sd->state == SD_READY) receive(*link, *sd);
  }
}

void HostState::advance_to(uint64_t t) {
  t = std::min(t, stop_at_);
  if (masked()) {
    // Interrupts are masked: time goes on, due events wait for the unmasking.
    now_ = std::max(now_, t);
    check_alive();
    return;
  }
  for (;;) {
    deliver_due(false);
    uint64_t next = t;
    if (auto e = next_event(); e && *e < next) next = *e;
    if (next <= now_) return;
    now_ = next;
    check_alive();
  }
}

uint64_t HostState::spend_real(uint64_t span_ns) {
  uint64_t real = SD7.state == SD_READY ? uart7_->wait_real(span_ns) : 0;
  if (real == 0) {
    // The link does not wait in real time (or its port is not started): sleep here.
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::nanoseconds(span_ns));
    real = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count());
  }
  return real;
}

bool HostState::wait_until(uint64_t deadline, const std::function<bool()>& cond) {
  for (;;) {
    check_alive();
    deliver_due(true);
    if (cond()) return true;
    uint64_t limit = std::min(deadline, stop_at_);
    if (now_ >= limit) return false;
    if (options_.paced) {
      uint64_t next = limit;
      if (auto e = next_event(); e && *e < next) next = *e;
      uint64_t span = std::min(next - now_, max_real_step_ns);
      now_ += std::min(spend_real(span), span);
    } else {
      const uint64_t next = std::min(limit, next_event_at());
      if (next == never) {
        kit_error(
            "the firmware waits for ever: no timer is armed, no input is scheduled and no "
            "stop time is set");
      }
      now_ = next;
    }
  }
}

void HostState::before_access_outside_quiet() {
  const uint64_t t = now_ + options_.access_ns;
  check_alive();
  if (t >= quiet_until()) {
    advance_to(t);
    check_alive();
  } else {
    now_ = t;
  }
  bus_.set_time(now_);
}

void HostState::before_read(uint32_t addr) {
  // Poll skip: the same value read from the same address twice in a row means a busy-wait; jump
  // to the next moment anything can change, with the tick and the UART still served on the way.
  if (!poll_.valid || poll_.addr != addr || poll_.repeats < 2 || masked()) return;
  const uint64_t target = std::min(now_ + ms(1), quiet_until());
  if (target > now_) advance_to(target);
}

void HostState::after_read(uint32_t addr, uint32_t value) {
  if (poll_.valid && poll_.addr == addr && poll_.value == value) {
    ++poll_.repeats;
  } else {
    poll_ = {true, addr, value, 1};
  }
}

void HostState::after_data_read(uint32_t addr, uint32_t len) {
  if (!bus_.read_faults(addr, len)) return;
  if (cpu_.faultmask && (bus_.peek(SCB_CCR) & SCB_CCR_BFHFNMIGN) != 0) return;
  throw RunEnd{Ended::hard_fault};
}

void HostState::lock() {
  check_alive();
  if (locked_) kit_error("chSysLock with the kernel lock already held");
  locked_ = true;
}

void HostState::unlock() {
  check_alive();
  if (!locked_) kit_error("chSysUnlock without the kernel lock held");
  locked_ = false;
  // Interrupts that fell due while masked are taken now.
  deliver_due(false);
}

systime_t HostState::ticks() const {
  return static_cast<systime_t>(now_ / ticks_to_ns(1));
}

void HostState::set_alarm(systime_t t) {
  // The time the counter next shows t; one already shown fires at once, as on the chip.
  const uint64_t tick_ns = ticks_to_ns(1);
  const int32_t ahead = static_cast<int32_t>(t - ticks());
  alarm_ns_ = ahead <= 0 ? now_ : (now_ / tick_ns + static_cast<uint64_t>(ahead)) * tick_ns;
  forget_quiet();
}

void HostState::stop_alarm() {
  alarm_ns_.reset();
  forget_quiet();
}

Link* HostState::link_of(const SerialDriver* sdp) {
  forget_quiet();
  return port_link(sdp);
}

}  // namespace detail

Host::Host(Bus& bus, Link& uart7, Options options)
    : state_(std::make_unique<detail::HostState>(bus, uart7, options)) {
  if (detail::active_state != nullptr) detail::kit_error("a second Host while one is running");
  detail::active_state = state_.get();
  sdInit();
}

Host::~Host() {
  detail::active_state = nullptr;
}

uint64_t Host::now_ns() const {
  return state_->now();
}

const CpuState& Host::cpu() const {
  return state_->cpu();
}

void Host::stop_at(uint64_t at_ns) {
  state_->set_stop_at(at_ns);
}

void Host::stop() {
  state_->request_stop();
}

Ended Host::run(const std::function<void()>& fn) {
  try {
    fn();
    return Ended::returned;
  } catch (const detail::RunEnd& end) {
    state_->abandon_context();
    return end.why;
  } catch (...) {
    state_->abandon_context();
    throw;
  }
}

}  // namespace kit::host
