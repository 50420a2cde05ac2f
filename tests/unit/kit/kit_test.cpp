// The host kit: virtual time, timers, the kernel lock, the serial driver's read and write
// semantics, bus accesses with the poll skip, the end of a run, and the links.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "fake_bus.h"
#include "hw/mmio.h"
#include "hw/regs.h"
#include "kit/host/host.h"
#include "kit/host/link.h"
#include "kit/kernel.h"
#include "kit/serial.h"

namespace {

using kit::host::Ended;
using kit::host::Host;
using kit::host::ms;
using kit::host::ScriptedLink;
using kit::host::us;
using kittest::FakeBus;

// The serial object keeps a pointer to the record it was started with, as the restart test checks
// through SD7.config, so records passed to sdStart have static storage.
constexpr SerialConfig fast = {2000000, 0, 0, 0, nullptr, nullptr};

// Goes through the driver's method table, as firmware does. The timeout is in ticks of 1 us and
// bounds the wait for the next byte, not the whole read; the result is the number of bytes stored,
// which may be less than n.
size_t readt(uint8_t* bp, size_t n, sysinterval_t timeout) {
  return SD7.vmt->_readt(&SD7, bp, n, timeout);
}

// Allows 100000 ticks, 100 ms, and returns how many bytes the driver accepted.
size_t writet(const std::vector<uint8_t>& bytes) {
  return SD7.vmt->_writet(&SD7, bytes.data(), bytes.size(), 100000);
}

// Arms vtp to fire every period ticks; counts calls and records when each came.
struct Ticker {
  virtual_timer_t vt;
  // In ticks of 1 us, while the recorded times are in ns: a period of 1000 shows up as stamps
  // ms(1) apart.
  sysinterval_t period;
  std::vector<uint64_t> calls;
  // Read for the time of a call; must be set before the timer starts, since the callback uses it
  // without a check.
  const Host* host;
};

void ticker_cb(virtual_timer_t* vtp, void* p) {
  auto* t = static_cast<Ticker*>(p);
  // Re-arm first, then touch the bus: the access cost must not stretch the period.
  chSysLock();
  // The kit aborts on setting an armed timer and also on resetting an unarmed one, so the state is
  // tested first and both calls stay under one hold of the lock.
  if (chVTIsArmedI(vtp)) chVTDoResetI(vtp);
  chVTDoSetI(vtp, t->period, ticker_cb, t);
  chSysUnlock();
  // Stamped before the bus write below, whose 5 ns would otherwise show in the recorded time.
  t->calls.push_back(t->host->now_ns());
  mmio_write32(GPIOD_BSRR, 1);
}

// Sets the first deadline one period from now; after that ticker_cb re-arms the timer itself. The
// Ticker must stay in place while armed, because the kit holds pointers to both it and its timer.
void start_ticker(Ticker& t) {
  chVTObjectInit(&t.vt);
  chSysLock();
  chVTDoSetI(&t.vt, t.period, ticker_cb, &t);
  chSysUnlock();
}

class Kit : public ::testing::Test {
 protected:
  // Declared before host, because members are built in order of declaration and host takes both
  // the bus and the link in its constructor.
  FakeBus bus;
  ScriptedLink link;
  Host host{bus, link};
};

// ---- Serial read with timeout -------------------------------------------------------------

struct ReadCase {
  const char* name;
  // All the _ns fields count from the start of the run, where virtual time is 0.
  uint64_t first_ns;  // arrivals: count bytes from first_ns, gap_ns apart
  uint64_t gap_ns;
  size_t count;
  uint64_t read_at_ns;  // the read starts here
  // At most 4 in the cases below: the test's 8-byte buffer takes the first read's bytes and then a
  // second request for n more.
  size_t n;
  // Ticks of 1 us, unlike the times around it: 100000 is 100 ms.
  sysinterval_t timeout;
  size_t expect_got;
  uint64_t expect_end_ns;
};

// Bus accesses cost nothing here, so the read starts at exactly read_at_ns.
class ReadTimeout : public ::testing::TestWithParam<ReadCase> {
 protected:
  FakeBus bus;
  ScriptedLink link;
  Host host{bus, link, {.access_ns = 0}};
};

TEST_P(ReadTimeout, BoundsEachGapAndConsumesWhatItTook) {
  const ReadCase& c = GetParam();
  std::vector<uint8_t> bytes;
  // Numbered from 0xA0 up, so a lost, repeated or swapped byte shows at its index.
  for (size_t i = 0; i < c.count; ++i) bytes.push_back(static_cast<uint8_t>(0xA0 + i));
  link.add(c.first_ns, bytes, c.gap_ns);
  std::array<uint8_t, 8> buf{};
  size_t got = 0;
  size_t left = 0;
  uint64_t end = 0;
  ASSERT_EQ(host.run([&] {
    sdStart(&SD7, &fast);
    // Turns ns into ticks, so read_at_ns has to be a whole number of microseconds: ms(1) + us(15)
    // gives 1015 ticks.
    chThdSleep(static_cast<sysinterval_t>(c.read_at_ns / 1000));
    got = readt(buf.data(), c.n, c.timeout);
    end = host.now_ns();
    // Asks again at the same instant without waiting. Anything the first read took but failed to
    // report, or put back, would turn up here.
    left = readt(buf.data() + got, c.n, 0);
  }),
            Ended::returned);
  EXPECT_EQ(got, c.expect_got);
  EXPECT_EQ(end, c.expect_end_ns);
  for (size_t i = 0; i < got; ++i) EXPECT_EQ(buf[i], 0xA0 + i);
  EXPECT_EQ(left, 0u) << "bytes taken by a short read must be gone";
}

// In each_gap_within_timeout the bytes come at 10, 90, 170 and 250 ms. The read runs from 5 to 250
// ms, 245 ms in all, which a 100 ms limit on the whole read would have cut short.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadTimeout,
    ::testing::Values(
        // Timeout 0 never waits: 2 of 4 queued come back at once, the third is still on the way.
        ReadCase{"zero_timeout_takes_what_is_queued", ms(1), us(10), 3, ms(1) + us(15), 4, 0, 2,
                 ms(1) + us(15)},
        // 80 ms between bytes, 100 ms per gap: the whole read succeeds at the fourth byte.
        ReadCase{"each_gap_within_timeout", ms(10), ms(80), 4, ms(5), 4, 100000, 4, ms(10 + 240)},
        // Three bytes, then silence: the read ends 100 ms after the third.
        ReadCase{"silence_after_three", ms(10), ms(80), 3, ms(5), 4, 100000, 3, ms(10 + 160 + 100)},
        // Nothing at all: the first wait runs out.
        ReadCase{"nothing_arrives", 0, 0, 0, ms(1), 1, 2000, 0, ms(3)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Kit, FullInputQueueDropsLaterBytesAndKeepsOrder) {
  std::vector<uint8_t> bytes(SERIAL_BUFFERS_SIZE + 88);
  // Since 7 is odd, the values repeat only after 256 bytes, so a dropped or shifted byte near the
  // start cannot pass for its neighbour.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  link.add(ms(1), bytes, us(5));
  link.add(ms(20), {0x42});
  std::vector<uint8_t> got(bytes.size());
  size_t first = 0;
  size_t second = 0;
  uint8_t later = 0;
  host.run([&] {
    sdStart(&SD7, &fast);
    chThdSleep(10000);
    // Asks for 88 bytes more than the queue holds. With timeout 0 it returns just what was kept,
    // and the read after it shows that the surplus was dropped, not parked somewhere.
    first = readt(got.data(), got.size(), 0);
    second = readt(got.data() + first, got.size() - first, 0);
    // Starts at about 10 ms and may wait 20 ms, so the byte due at 20 ms falls well inside.
    readt(&later, 1, 20000);
  });
  ASSERT_EQ(first, SERIAL_BUFFERS_SIZE);
  EXPECT_EQ(second, 0u);
  // The oldest bytes are the ones kept: a full queue refuses new input and does not overwrite what
  // it holds.
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + SERIAL_BUFFERS_SIZE, bytes.begin()));
  EXPECT_EQ(later, 0x42) << "the queue takes bytes again once there is room";
}

TEST_F(Kit, BytesWaitInTheLinkUntilThePortStarts) {
  link.add(0, {1, 2, 3});
  std::array<uint8_t, 3> buf{};
  size_t got = 0;
  host.run([&] {
    chThdSleep(1000);
    sdStart(&SD7, &fast);
    // Timeout 0 makes the point: the three bytes, due since time 0, must already be in the queue
    // when sdStart returns at 1 ms.
    got = readt(buf.data(), buf.size(), 0);
  });
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(buf, (std::array<uint8_t, 3>{1, 2, 3}));
}

// ---- Serial start and write ---------------------------------------------------------------

TEST_F(Kit, RestartChangesOnlyTheRateAndKeepsQueuedInput) {
  link.add(us(100), {0x11, 0x22});
  // Static, because SD7.config still points here when the test compares it after the run.
  static const SerialConfig slow = {115200, 0, 0, 0, nullptr, nullptr};
  std::array<uint8_t, 2> buf{};
  size_t got = 0;
  uint32_t brr_fast = 0;
  host.run([&] {
    sdStart(&SD7, &fast);
    // Saved now, since the second start overwrites the divisor.
    brr_fast = SD7.brr;
    chThdSleep(1000);
    sdStart(&SD7, &slow);
    got = readt(buf.data(), buf.size(), 0);
  });
  // Both divisors fit one 100 MHz clock: 100000000 / 2000000 = 50, and 100000000 / 115200 =
  // 868.06, stored as 868.
  EXPECT_EQ(brr_fast, 50u);
  EXPECT_EQ(SD7.brr, 868u);
  EXPECT_EQ(SD7.config, &slow);
  EXPECT_EQ(SD7.state, SD_READY);
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(buf, (std::array<uint8_t, 2>{0x11, 0x22}));
  EXPECT_EQ(link.bauds(), (std::vector<uint32_t>{2000000, 115200}));
  // The clock enables are set once, by read-modify-write, on the first start only.
  std::vector<uint32_t> written;
  // Addresses alone are compared, in order, so an extra register write by either start would make
  // the list longer and fail.
  for (const auto& w : bus.writes) written.push_back(w.addr);
  EXPECT_EQ(written, (std::vector<uint32_t>{RCC_C1_APB1LENR, RCC_C1_APB1LLPENR}));
  EXPECT_EQ(bus.reg(RCC_C1_APB1LENR), RCC_APB1LENR_UART7EN);
  EXPECT_EQ(bus.reg(RCC_C1_APB1LLPENR), RCC_APB1LENR_UART7EN);
}

TEST_F(Kit, StartWithoutRecordUsesTheDefaultAndSd8HasItsOwnClockBit) {
  host.run([&] {
    sdStart(&SD7, nullptr);
    sdStart(&SD8, nullptr);
  });
  EXPECT_EQ(SD7.config->speed, SERIAL_DEFAULT_BITRATE);
  EXPECT_EQ(SD7.brr, uart_brr(SERIAL_UART_CLOCK, SERIAL_DEFAULT_BITRATE));
  EXPECT_EQ(SD8.uart, UART8_BASE);
  // Both bits must be set at the end: the second start has to add its bit to the register and not
  // replace the first one's.
  EXPECT_EQ(bus.reg(RCC_C1_APB1LENR), RCC_APB1LENR_UART7EN | RCC_APB1LENR_UART8EN);
  // Two ports started, yet one rate is on record: starting SD8 reports nothing to this link.
  EXPECT_EQ(link.bauds(), (std::vector<uint32_t>{SERIAL_DEFAULT_BITRATE}));
}

TEST_F(Kit, RepliesAreCapturedWithTheirTimesAndCanBeAnswered) {
  // The scripted peer answers every byte 0x21 with 0x12 two milliseconds later.
  link.on_transmit([this](uint64_t at, std::span<const uint8_t> bytes) {
    for (uint8_t b : bytes)
      if (b == 0x21) link.add(at + ms(2), {0x12});
  });
  uint8_t answer = 0;
  size_t accepted = 0;
  uint64_t answered_at = 0;
  host.run([&] {
    sdStart(&SD7, &fast);
    chThdSleep(3000);
    // Of these two bytes the peer answers just the first, so exactly one reply comes back.
    accepted = writet({0x21, 0x20});
    readt(&answer, 1, 10000);
    answered_at = host.now_ns();
    // Holds no 0x21, so the scripted peer stays silent and the count of sent bytes is all there is
    // to check.
    writet(std::vector<uint8_t>(700, 0x55));
  });
  EXPECT_EQ(accepted, 2u);
  EXPECT_EQ(answer, 0x12);
  const uint64_t t0 = link.sent().at(0).at_ns;
  // The waiting read wakes at the moment the reply arrives, not at a later tick or at the end of
  // its 10 ms timeout.
  EXPECT_EQ(answered_at, t0 + ms(2));
  // Starting at t0 + 1 leaves out the first write, whose two bytes both carry the time t0, and
  // counts the 700 alone.
  EXPECT_EQ(link.sent_since(t0 + 1).size(), 700u) << "a write longer than the queue is sent whole";
  EXPECT_EQ(link.sent().at(1).at_ns, t0);
  EXPECT_EQ(link.sent().at(1).byte, 0x20);
}

// ---- Timers, sleep and the lock -----------------------------------------------------------

struct Stamp {
  // Shared by the timers of a test, so the order of entries is the order of firing even when two
  // have the same time.
  std::vector<std::pair<char, uint64_t>>* log;
  const Host* host;
  char name;
};

void stamp_cb(virtual_timer_t*, void* p) {
  auto* s = static_cast<Stamp*>(p);
  s->log->push_back({s->name, s->host->now_ns()});
}

TEST_F(Kit, TimersFireInDeadlineOrderAtTheirDeadlines) {
  std::vector<std::pair<char, uint64_t>> log;
  Stamp a{&log, &host, 'a'}, b{&log, &host, 'b'}, c{&log, &host, 'c'}, d{&log, &host, 'd'};
  virtual_timer_t ta, tb, tc, td;
  host.run([&] {
    for (auto* t : {&ta, &tb, &tc, &td}) chVTObjectInit(t);
    chSysLock();
    chVTDoSetI(&ta, 3000, stamp_cb, &a);
    chVTDoSetI(&tb, 1000, stamp_cb, &b);
    chVTDoSetI(&tc, 1000, stamp_cb, &c);  // same deadline as b: fires after it
    chVTDoSetI(&td, 2000, stamp_cb, &d);
    // Taken out before it is due, so no 'd' may appear in the log although the sleep runs past its
    // 2 ms.
    chVTDoResetI(&td);
    chSysUnlock();
    chThdSleep(5000);
  });
  using Log = std::vector<std::pair<char, uint64_t>>;
  EXPECT_EQ(log, (Log{{'b', ms(1)}, {'c', ms(1)}, {'a', ms(3)}}));
  // A timer that has fired is out of the list, its link cleared, and can be set again without a
  // reset.
  EXPECT_EQ(ta.next, nullptr);
}

// The list keeps 32-bit tick deadlines, as on the chip; the kit's clock runs on past the
// counter's wrap, and a timer set off the tick grid fires on it, when the counter shows its
// deadline.
TEST_F(Kit, TimerAcrossTheCounterWrapFiresWhenTheCounterShowsItsDeadline) {
  std::vector<std::pair<char, uint64_t>> log;
  Stamp a{&log, &host, 'a'};
  virtual_timer_t ta;
  constexpr uint64_t before_wrap = 0xFFFFFF00;  // ticks
  host.run([&] {
    // Passes nearly the whole 32-bit range in one sleep, leaving 0x100 ticks to the wrap.
    chThdSleep(static_cast<sysinterval_t>(before_wrap));
    mmio_read32(GPIOD_ODR);  // 5 ns past the tick
    chVTObjectInit(&ta);
    chSysLock();
    // The deadline is 0xFFFFFF00 + 0x200 = 0x100000100, which the 32-bit counter shows as 0x100.
    // The log must hold the full 64-bit time, without the 5 ns by which the timer was set late.
    chVTDoSetI(&ta, 0x200, stamp_cb, &a);
    chSysUnlock();
    chThdSleep(0x400);
  });
  using Log = std::vector<std::pair<char, uint64_t>>;
  EXPECT_EQ(log, (Log{{'a', us(before_wrap + 0x200)}}));
}

TEST_F(Kit, SelfRearmingCallbackFiresEveryPeriodExactly) {
  Ticker t{{}, 1000, {}, &host};
  uint64_t slept_from = 0;
  host.run([&] {
    start_ticker(t);
    mmio_read32(GPIOD_ODR);  // time is now off the microsecond grid
    slept_from = host.now_ns();
    // Runs from 5 ns to 10 ms + 5 ns, so the tenth call, at exactly 10 ms, still falls inside.
    chThdSleep(10000);
  });
  ASSERT_EQ(t.calls.size(), 10u);
  for (size_t i = 0; i < t.calls.size(); ++i) EXPECT_EQ(t.calls[i], ms(i + 1));
  // Ten callbacks each made a bus write during the sleep; their cost must not be added to its
  // length.
  EXPECT_EQ(host.now_ns(), slept_from + ms(10)) << "a sleep advances time exactly";
}

TEST_F(Kit, TimerDueWhileLockedFiresAtTheUnlock) {
  Ticker t{{}, 1000, {}, &host};
  size_t calls_in_lock = 0;
  uint64_t unlocked_at = 0;
  host.run([&] {
    start_ticker(t);
    chSysLock();
    for (int i = 0; i < 300000; ++i) mmio_read32(GPIOD_ODR + 4 * (i % 2));  // 3 ms of accesses
    // Read before the unlock, since the unlock itself runs the overdue callback.
    calls_in_lock = t.calls.size();
    unlocked_at = host.now_ns();
    chSysUnlock();
  });
  EXPECT_EQ(calls_in_lock, 0u);
  ASSERT_EQ(t.calls.size(), 1u) << "a one-shot timer fires once however late";
  // The callback gets the time of the unlock, not its missed deadline of 1 ms, and re-arms for a
  // period after that, which the run does not reach.
  EXPECT_EQ(t.calls[0], unlocked_at);
}

TEST_F(Kit, SystemTimeCountsMicrosecondsAndWraps) {
  std::vector<systime_t> seen;
  host.run([&] {
    seen.push_back(chVTGetSystemTimeX());
    chThdSleep(1234);
    seen.push_back(chVTGetSystemTimeX());
    // Two sleeps of the longest 32-bit length carry the counter round: each adds 2^32 - 1, the
    // same as going back one tick, so 1234 reads 1232 afterwards.
    for (int i = 0; i < 2; ++i) chThdSleep(0xFFFFFFFFu);
    seen.push_back(chVTGetSystemTimeX());
  });
  EXPECT_EQ(seen,
            (std::vector<systime_t>{0, 1234, static_cast<systime_t>(1234 + 2 * 0xFFFFFFFFull)}));
}

// ---- Bus accesses and the poll skip -------------------------------------------------------

TEST_F(Kit, PollLoopSkipsToTheNextChangeWhileTheTickGoesOn) {
  // The 123 ns put the end of the busy time off both the tick grid and the 5 ns steps of accesses.
  bus.busy_until_ns = ms(50) + 123;
  Ticker t{{}, 1000, {}, &host};
  uint64_t done_at = 0;
  host.run([&] {
    start_ticker(t);
    // No kit call in the body: the kit has to recognise the wait from the repeated reads, then
    // move time to whatever comes first, a timer or the change the bus announces.
    while (mmio_read32(kittest::STATUS_REG) & 1) {
    }
    done_at = host.now_ns();
  });
  EXPECT_GE(done_at, bus.busy_until_ns);
  EXPECT_LT(done_at, bus.busy_until_ns + us(1));
  // The ticks at 1 to 50 ms come before the busy time ends, so a skip must stop at each of them
  // and not jump straight to the end.
  ASSERT_EQ(t.calls.size(), 50u);
  for (size_t i = 0; i < t.calls.size(); ++i) EXPECT_EQ(t.calls[i], ms(i + 1));
  // Without the skip, 50 ms at 5 ns a read would be 10 million reads.
  EXPECT_LT(bus.reads, 500u) << "a busy-wait must not cost one access per 5 ns";
  EXPECT_FALSE(bus.time_went_back);
}

// Reads of the flash array in a stretch where nothing is due only move the clock; whatever
// becomes due during the stretch still happens at its own time.
void read_memory_for(uint64_t ns) {
  // The 32-bit tick count is widened by the product with us(1), but it still wraps after about 71
  // minutes of virtual time; an end beyond that would never be reached.
  const uint64_t end = chVTGetSystemTimeX() * us(1) + ns;
  for (uint32_t i = 0; chVTGetSystemTimeX() * us(1) < end; ++i) {
    // A batch of 100 reads is 500 ns, and the clock is looked at between batches, so a call may
    // run slightly over. The 16 words addressed are the 64 bytes of FakeBus memory.
    for (uint32_t k = 0; k < 100; ++k) mmio_read32(kittest::MEMORY_BASE + 4 * ((i + k) % 16));
  }
}

TEST_F(Kit, TimerArmedBetweenMemoryReadsFiresAtItsDeadline) {
  std::vector<std::pair<char, uint64_t>> log;
  Stamp a{&log, &host, 'a'};
  virtual_timer_t ta;
  uint64_t armed_at = 0;
  host.run([&] {
    // Gets the kit into a stretch with nothing due, which the new timer must then cut short. It
    // lasts 200 batches of 500 ns, exactly 100 us, so the timer is armed on the tick grid and the
    // lower bound below holds.
    read_memory_for(us(100));
    chVTObjectInit(&ta);
    chSysLock();
    armed_at = host.now_ns();
    chVTDoSetI(&ta, 1000, stamp_cb, &a);
    chSysUnlock();
    read_memory_for(ms(2));
  });
  ASSERT_EQ(log.size(), 1u);
  EXPECT_GE(log[0].second, armed_at + ms(1));
  // One access of slack: the deadline may be noticed at the end of the read that crosses it.
  EXPECT_LE(log[0].second, armed_at + ms(1) + 5);
}

TEST_F(Kit, ReplyToAWriteArrivesDuringMemoryReads) {
  link.on_transmit([this](uint64_t at, std::span<const uint8_t>) { link.add(at + ms(1), {0x12}); });
  size_t queued = 0;
  host.run([&] {
    sdStart(&SD7, &fast);
    read_memory_for(us(100));
    writet({0x21});
    read_memory_for(ms(2));
    // Looked at directly, because a serial read would itself fetch input and hide whether the byte
    // had arrived on time.
    queued = SD7.iqueue.count;
  });
  EXPECT_EQ(queued, 1u) << "the reply is taken into the input queue as it arrives";
}

TEST_F(Kit, PollSkipEndsWhereABusyTimeStartedByAWriteEnds) {
  constexpr uint64_t busy = ms(2) + us(500) + 7;  // ends between two of the skip's 1 ms steps
  uint64_t started_at = 0;
  uint64_t done_at = 0;
  host.run([&] {
    read_memory_for(us(100));
    mmio_write32(kittest::START_REG, busy);
    // FakeBus still shows the time of the write, the instant from which it counts the busy time.
    started_at = bus.now();
    // Before the write the bus had no change to announce, so a next change remembered from the
    // memory reads would be out of date here; the kit must ask again.
    while (mmio_read32(kittest::STATUS_REG) & 1) {
    }
    done_at = host.now_ns();
  });
  EXPECT_GE(done_at, started_at + busy);
  EXPECT_LT(done_at, started_at + busy + us(1));
}

TEST_F(Kit, EachAccessCostsTimeAndReachesTheBus) {
  uint32_t read = 0;
  const void* view = nullptr;
  host.run([&] {
    mmio_write32(GPIOD_BSRR, 0x400);
    read = mmio_read32(GPIOD_BSRR);
    view = mmio_view(kittest::MEMORY_BASE + 8, 16);
    mmio_dsb();
    mmio_isb();
  });
  EXPECT_EQ(read, 0x400u);
  // The view points into the chip's own memory, not at a copy.
  EXPECT_EQ(view, bus.memory.data() + 8);
  ASSERT_EQ(bus.writes.size(), 1u);
  // The cost is charged before the access reaches the bus, so the first one, begun at 0, arrives
  // at 5 ns.
  EXPECT_EQ(bus.writes[0].at_ns, 5u);
  // Five operations at 5 ns: the write, the read, the view and the two barriers.
  EXPECT_EQ(host.now_ns(), 25u);
  EXPECT_EQ(bus.now(), 25u);
}

// ---- The end of a run ---------------------------------------------------------------------

struct EndCase {
  const char* name;
  // A plain function pointer, so the lambdas given for it cannot capture; they reach the port
  // through the global SD7.
  void (*firmware)();
};

class StopTime : public Kit, public ::testing::WithParamInterface<EndCase> {};

TEST_P(StopTime, EndsTheRunExactlyThereAndTheNextRunGoesOn) {
  // The odd 3 ns lie on neither the tick grid nor a multiple of the 5 ns access cost, so ending at
  // the nearest step would be noticed.
  host.stop_at(ms(2) + 3);
  EXPECT_EQ(host.run([&] {
    sdStart(&SD7, &fast);
    GetParam().firmware();
  }),
            Ended::stopped);
  EXPECT_EQ(host.now_ns(), ms(2) + 3);
  // The old stop time has been reached, so it is moved on before the next run, which then goes
  // from 2 ms + 3 ns to 3 ms + 3 ns with no reset of the clock.
  host.stop_at(ms(4));
  EXPECT_EQ(host.run([] { chThdSleep(1000); }), Ended::returned);
  EXPECT_EQ(host.now_ns(), ms(3) + 3);
}

INSTANTIATE_TEST_SUITE_P(Cases, StopTime,
                         ::testing::Values(EndCase{"sleep", [] { chThdSleep(10000); }},
                                           EndCase{"bus_loop",
                                                   [] {
                                                     for (;;) mmio_read32(GPIOD_ODR);
                                                   }},
                                           EndCase{"busy_poll",
                                                   [] {
                                                     // FakeBus is not busy here and announces no change,
                                                     // so the stop time is the one thing that can bound
                                                     // the skip.
                                                     for (;;) mmio_read32(kittest::STATUS_REG);
                                                   }},
                                           EndCase{"read_wait",
                                                   [] {
                                                     uint8_t b;
                                                     // The link has no bytes to deliver and the timeout
                                                     // is a full second, so the stop comes in the middle
                                                     // of the wait.
                                                     readt(&b, 1, 1000000);
                                                   }}),
                         [](const auto& info) { return std::string(info.param.name); });

// Asks for the stop from inside a timer callback; the firmware loop that was interrupted is then
// left at its next kit call.
void stop_cb(virtual_timer_t*, void* p) {
  static_cast<Host*>(p)->stop();
}

TEST_F(Kit, StopEndsTheRunAtTheNextKitCall) {
  virtual_timer_t t;
  uint64_t reads_after = 0;
  Ended first = host.run([&] {
    chVTObjectInit(&t);
    chSysLock();
    chVTDoSetI(&t, 1500, stop_cb, &host);
    chSysUnlock();
    for (;;) mmio_read32(GPIOD_ODR);
  });
  EXPECT_EQ(first, Ended::stopped);
  EXPECT_EQ(host.now_ns(), us(1500));
  reads_after = bus.reads;
  EXPECT_EQ(host.run([] { mmio_read32(GPIOD_ODR); }), Ended::returned);
  EXPECT_EQ(bus.reads, reads_after + 1) << "a stop ends one run only";
  // A stop asked for between runs is not lost: it ends the next run, even one that would have
  // slept a single tick.
  host.stop();
  EXPECT_EQ(host.run([] { chThdSleep(1); }), Ended::stopped);
}

TEST_F(Kit, PowerLossEndsTheRunAndNothingTouchesTheDeadChip) {
  Ticker t{{}, 1000, {}, &host};
  bool after_cut = false;
  Ended end = host.run([&] {
    start_ticker(t);
    chThdSleep(2500);
    // The write itself reaches a chip still powered, so FakeBus does not count it as an access
    // while dead.
    mmio_write32(kittest::POWER_CUT_REG, 1);
    after_cut = true;
    // The run ends in this call, before the read gets to the bus. The cut is thus noticed at the
    // next kit call and not in the write that caused it, which is why after_cut is true.
    mmio_read32(GPIOD_ODR);
  });
  EXPECT_EQ(end, Ended::power_lost);
  EXPECT_TRUE(after_cut);
  EXPECT_EQ(bus.accesses_while_dead, 0u);
  // The ticks at 1 and 2 ms came before the cut at about 2.5 ms; the one due at 3 ms must not run.
  EXPECT_EQ(t.calls.size(), 2u);
}

// ---- Firmware errors the kit catches ------------------------------------------------------

struct MisuseCase {
  const char* name;
  void (*firmware)();
  // A pattern that EXPECT_DEATH looks for in what the dying process prints to stderr, so part of
  // the message is enough.
  const char* message;
};

// Global, because the captureless lambdas below need a timer they can name.
virtual_timer_t misuse_timer;
void nop_cb(virtual_timer_t*, void*) {}

class Misuse : public Kit, public ::testing::WithParamInterface<MisuseCase> {};

TEST_P(Misuse, AbortsWithAClearMessage) {
  const MisuseCase& c = GetParam();
  // The run takes place in a child process, so a lock left held or a timer left armed does not
  // reach the cases after it.
  EXPECT_DEATH(host.run(c.firmware), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Misuse,
    ::testing::Values(MisuseCase{"lock_twice",
                                 [] {
                                   chSysLock();
                                   chSysLock();
                                 },
                                 "already held"},
                      MisuseCase{"unlock_unlocked", [] { chSysUnlock(); },
                                 "without the kernel lock"},
                      MisuseCase{"set_without_lock",
                                 [] {
                                   chVTObjectInit(&misuse_timer);
                                   chVTDoSetI(&misuse_timer, 10, nop_cb, nullptr);
                                 },
                                 "chVTDoSetI without the kernel lock"},
                      MisuseCase{"set_zero_delay",
                                 [] {
                                   chVTObjectInit(&misuse_timer);
                                   // Takes the lock first, so the zero delay is the sole rule
                                   // broken and the message must be about that.
                                   chSysLock();
                                   chVTDoSetI(&misuse_timer, 0, nop_cb, nullptr);
                                 },
                                 "delay of 0"},
                      MisuseCase{"set_armed",
                                 [] {
                                   chVTObjectInit(&misuse_timer);
                                   chSysLock();
                                   chVTDoSetI(&misuse_timer, 10, nop_cb, nullptr);
                                   chVTDoSetI(&misuse_timer, 10, nop_cb, nullptr);
                                 },
                                 "armed"},
                      MisuseCase{"reset_unarmed",
                                 [] {
                                   // Initialising leaves the timer unarmed, which is the state
                                   // that a reset refuses.
                                   chVTObjectInit(&misuse_timer);
                                   chSysLock();
                                   chVTDoResetI(&misuse_timer);
                                 },
                                 "not armed"},
                      MisuseCase{"armed_test_without_lock",
                                 [] {
                                   chVTObjectInit(&misuse_timer);
                                   chVTIsArmedI(&misuse_timer);
                                 },
                                 "chVTIsArmedI without"},
                      MisuseCase{"sleep_locked",
                                 [] {
                                   chSysLock();
                                   chThdSleep(10);
                                 },
                                 "kernel lock held"},
                      MisuseCase{"read_unstarted",
                                 [] {
                                   uint8_t b;
                                   // Refused even with timeout 0, where the read would not have
                                   // had to wait.
                                   readt(&b, 1, 0);
                                 },
                                 "not started"},
                      MisuseCase{"start_at_zero_baud",
                                 [] {
                                   // Unlike a null record, which selects the default rate, a
                                   // record that says 0 is an error.
                                   static const SerialConfig zero = {0, 0, 0, 0, nullptr, nullptr};
                                   sdStart(&SD7, &zero);
                                 },
                                 "0 baud"},
                      MisuseCase{"wait_for_nothing",
                                 [] {
                                   sdStart(&SD7, &fast);
                                   // This method takes no timeout, the link has no bytes and no
                                   // timer is set, so nothing could ever end the wait; the kit
                                   // aborts where it would otherwise hang.
                                   SD7.vmt->_get(&SD7);
                                 },
                                 "waits for ever"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A live link over a pseudo-terminal ---------------------------------------------------

TEST(LiveLink, PacedPortReadsAndWritesThroughAPseudoTerminal) {
  kit::host::Pty pty = kit::host::Pty::open();
  ASSERT_FALSE(pty.slave_path.empty());
  // A peer that comes and goes before the run must not disturb the link.
  int peer = ::open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(peer, 0);
  // These bytes stay in the terminal after the peer closes and are what the firmware reads later.
  ASSERT_EQ(::write(peer, "h7", 2), 2);
  ::close(peer);

  FakeBus bus;
  kit::host::FdLink link(pty.master);
  // Paced ties virtual time to real time, which a live peer needs; the scripted tests let it jump.
  Host host(bus, link, {.paced = true});
  std::array<uint8_t, 4> buf{};
  size_t got = 0;
  uint64_t waited = 0;
  Ended end = host.run([&] {
    sdStart(&SD7, &fast);
    uint64_t from = host.now_ns();
    // Two bytes are there; the other two never come: the read spends 20 ms of real time.
    got = readt(buf.data(), buf.size(), 20000);
    // The timeout runs afresh after each byte, but both bytes were there when the read began, so
    // the last gap starts at `from` and the wait is exactly 20 ms.
    waited = host.now_ns() - from;
    writet({'o', 'k'});
  });
  EXPECT_EQ(end, Ended::returned);
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(buf[0], 'h');
  EXPECT_EQ(buf[1], '7');
  EXPECT_EQ(waited, ms(20)) << "paced time stops at the wait's deadline";

  std::array<char, 8> out{};
  ssize_t n = 0;
  // The output may take a moment to pass through the terminal, so the read is tried up to 100
  // times, 1 ms apart; a lost reply fails the test after about 0.1 s.
  for (int i = 0; i < 100 && n <= 0; ++i) {
    n = ::read(pty.slave, out.data(), out.size());
    if (n <= 0) usleep(1000);
  }
  // A failed read leaves n at -1, which must not become a huge unsigned length, so it gives an
  // empty string.
  EXPECT_EQ(std::string(out.data(), n > 0 ? static_cast<size_t>(n) : 0), "ok");
  ::close(pty.slave);
}

}  // namespace
