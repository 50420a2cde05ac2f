// The kit core as both ports run it: the virtual-timer list on a port whose counter and alarm
// the test sets by hand, and the serial queues' byte ring.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "hw/mmio.h"
#include "kit/core/port.h"
#include "kit/core/queue.h"
#include "kit/core/serial_objects.h"
#include "kit/core/timers.h"
#include "kit/cpu.h"
#include "kit/kernel.h"

namespace {

// The port: a counter the test moves, the alarm as the core last left it, the kernel lock.
struct Port {
  systime_t now = 0;
  bool alarm_armed = false;
  systime_t alarm = 0;
  bool locked = false;
} port;

}  // namespace

systime_t port_get_time() {
  return port.now;
}
void port_set_alarm(systime_t t) {
  port.alarm_armed = true;
  port.alarm = t;
}
void port_stop_alarm() {
  port.alarm_armed = false;
}
void kit_check_failed(const char* message) {
  throw std::logic_error(message);
}
void kit_check_locked(const char* caller) {
  if (!port.locked) throw std::logic_error(std::string(caller) + " without the kernel lock held");
}
void chSysLock() {
  if (port.locked) throw std::logic_error("chSysLock with the kernel lock already held");
  port.locked = true;
}
void chSysUnlock() {
  if (!port.locked) throw std::logic_error("chSysUnlock without the kernel lock held");
  port.locked = false;
}

// What the core's kernel start and driver objects need of a port; these tests use neither.
const SerialChannelVMT sd_port_vmt = {};
void mmio_write32(uint32_t, uint32_t) {}
void cpu_set_basepri(uint32_t) {}
void cpu_enable_irq() {}

namespace {

// A timer that logs its name and the counter when it fires, and whether the lock was held.
struct Logged {
  virtual_timer_t vt;
  char name;
  std::string* log;
};

void log_cb(virtual_timer_t*, void* p) {
  auto* t = static_cast<Logged*>(p);
  *t->log += t->name;
  if (port.locked) *t->log += '!';
}

void set(Logged& t, sysinterval_t delay) {
  chSysLock();
  chVTDoSetI(&t.vt, delay, log_cb, &t);
  chSysUnlock();
}

void reset(Logged& t) {
  chSysLock();
  chVTDoResetI(&t.vt);
  chSysUnlock();
}

// Runs the timer interrupt at every alarm until none is left, as the system timer would; the
// log gets "@<ticks from start>" before what each interrupt fires.
void serve_all(std::string& log, systime_t start) {
  for (int guard = 0; port.alarm_armed && guard < 100; ++guard) {
    port.now = port.alarm;
    log += "@" + std::to_string(port.now - start);
    vt_serve_alarm();
    EXPECT_FALSE(port.locked) << "the timer interrupt must leave the lock released";
  }
}

struct OrderCase {
  const char* name;
  systime_t start;
  std::vector<sysinterval_t> delays;  // timers a, b, c, ... set in this order at start
  const char* expect;
};

class TimerOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(TimerOrder, FireAtTheirDeadlinesInDeadlineOrder) {
  const OrderCase& c = GetParam();
  port.now = c.start;
  std::string log;
  std::vector<Logged> timers(c.delays.size());
  for (size_t i = 0; i < timers.size(); ++i) {
    timers[i] = {{}, static_cast<char>('a' + i), &log};
    chVTObjectInit(&timers[i].vt);
    set(timers[i], c.delays[i]);
  }
  serve_all(log, c.start);
  EXPECT_EQ(log, c.expect);
  EXPECT_FALSE(port.alarm_armed) << "an empty list stops the alarm";
  for (const Logged& t : timers) EXPECT_EQ(t.vt.next, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimerOrder,
    ::testing::Values(
        OrderCase{"deadline_order", 1000, {300, 100, 200}, "@100b@200c@300a"},
        OrderCase{"one_deadline_keeps_the_order_of_setting", 0, {50, 20, 50, 20}, "@20bd@50ac"},
        // Deadlines on both sides of the counter's wrap still compare by time from now.
        OrderCase{"across_the_counter_wrap", 0xFFFFFF00, {0x180, 0x80, 0x100}, "@128b@256c@384a"},
        OrderCase{"a_delay_below_two_ticks_is_two", 7, {1, 3}, "@2a@3b"},
        OrderCase{"a_delay_past_half_the_counter_is_clamped",
                  0x70000000,
                  {0xFFFFFFFF, 5},
                  "@5b@2147483647a"}),
    [](const auto& info) { return std::string(info.param.name); });

class Timers : public ::testing::Test {
 protected:
  void SetUp() override {
    port = {};
    for (Logged* t : {&a, &b, &c}) chVTObjectInit(&t->vt);
  }
  std::string log;
  Logged a{{}, 'a', &log};
  Logged b{{}, 'b', &log};
  Logged c{{}, 'c', &log};
};

TEST_F(Timers, ResetHeadKeepsTheAlarmWhichThenMovesToTheNewHead) {
  set(a, 100);
  set(b, 300);
  set(c, 200);
  reset(a);
  reset(c);
  EXPECT_TRUE(port.alarm_armed);
  EXPECT_EQ(port.alarm, 100u) << "a reset does not touch the alarm";
  serve_all(log, 0);
  EXPECT_EQ(log, "@100@300b");
  EXPECT_EQ(a.vt.next, nullptr);
  EXPECT_EQ(c.vt.next, nullptr);
}

TEST_F(Timers, LateInterruptFiresEveryDueTimerAndEarlyOneNone) {
  set(a, 100);
  set(b, 150);
  set(c, 400);
  // An interrupt before the head is due fires nothing and sets the alarm for it again.
  port.now = 50;
  vt_serve_alarm();
  EXPECT_EQ(log, "");
  EXPECT_EQ(port.alarm, 100u);
  // Taken late, past two deadlines: both fire, in order, in one interrupt.
  port.now = 170;
  vt_serve_alarm();
  EXPECT_EQ(log, "ab");
  EXPECT_EQ(port.alarm, 400u);
}

void rearm_cb(virtual_timer_t* vtp, void* p) {
  auto* count = static_cast<int*>(p);
  if (++*count == 3) return;
  chSysLock();
  chVTDoSetI(vtp, 10, rearm_cb, p);
  chSysUnlock();
}

TEST_F(Timers, CallbackRunsOutsideTheLockAndMayArmItsTimerAgain) {
  set(a, 25);
  set(b, 5);
  int count = 0;
  chSysLock();
  chVTDoSetI(&c.vt, 10, rearm_cb, &count);
  chSysUnlock();
  serve_all(log, 0);
  EXPECT_EQ(count, 3);
  // Re-armed at 10 and 20 for 20 and 30: the interrupts at 5, 10, 20, 25 and 30.
  EXPECT_EQ(log, "@5b@10@20@25a@30");
}

// ---- The byte ring ------------------------------------------------------------------------

TEST(Queue, KeepsOrderAcrossTheEndAndDropsWhatFindsItFull) {
  std::array<uint8_t, 4> storage{};
  io_queue q{storage.data(), storage.size(), 0, 0};
  std::vector<uint8_t> out;
  for (uint8_t b = 1; b <= 6; ++b) queue_receive(q, b);  // 5 and 6 find it full
  EXPECT_TRUE(queue_full(q));
  out.push_back(queue_take(q));
  out.push_back(queue_take(q));
  queue_receive(q, 7);  // these two wrap round the end of the buffer
  queue_put(q, 8);
  EXPECT_TRUE(queue_full(q));
  while (q.count != 0) out.push_back(queue_take(q));
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3, 4, 7, 8}));
  EXPECT_FALSE(queue_full(q));
  EXPECT_EQ(q.head, 2u);
}

TEST(SerialObjects, BothDriversGetTheirOwnQueuesAndThePortsMethods) {
  sdInit();
  for (const SerialDriver* sdp : {&SD7, &SD8}) {
    EXPECT_EQ(sdp->vmt, &sd_port_vmt);
    EXPECT_EQ(sdp->state, SD_STOP);
    EXPECT_EQ(sdp->iqueue.size, SERIAL_BUFFERS_SIZE);
    EXPECT_EQ(sdp->oqueue.size, SERIAL_BUFFERS_SIZE);
    EXPECT_EQ(sdp->iqueue.count + sdp->oqueue.count, 0u);
  }
  const std::array<const uint8_t*, 4> buffers = {SD7.iqueue.buffer, SD7.oqueue.buffer,
                                                 SD8.iqueue.buffer, SD8.oqueue.buffer};
  for (size_t i = 0; i < buffers.size(); ++i) {
    for (size_t j = i + 1; j < buffers.size(); ++j) {
      const auto lo = std::min(buffers[i], buffers[j], std::less<>());
      const auto hi = std::max(buffers[i], buffers[j], std::less<>());
      EXPECT_GE(reinterpret_cast<uintptr_t>(hi) - reinterpret_cast<uintptr_t>(lo),
                SERIAL_BUFFERS_SIZE)
          << "queues " << i << " and " << j << " overlap";
    }
  }
}

}  // namespace
