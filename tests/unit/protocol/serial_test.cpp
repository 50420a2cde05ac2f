// The serial port layer on its own: reads with per-gap limits and their cost in time, the byte
// order of words, where replies go, and the start and restart of the port.
#include "kit/serial.h"

#include <gtest/gtest.h>

#include "bootloader/support.h"
#include "kit/kernel.h"
#include "protocol_test.h"

namespace h7test {
namespace {

// Runs fn after init_uarts(), on the board's virtual clock.
void run_serial(TestBoard& board, const std::function<void()>& fn) {
  board.run(
      [&] {
        init_uarts();
        fn();
      },
      sec(60));
}

TEST(Serial, EmptyPollPausesHalfAMillisecond) {
  TestBoard board;
  uint64_t before = 0, after = 0;
  int c = 0;
  run_serial(board, [&] {
    before = board.host.now_ns();
    c = cin(0);
    after = board.host.now_ns();
  });
  EXPECT_EQ(c, -1);
  EXPECT_GE(after - before, us(500));
  EXPECT_LT(after - before, us(510));
}

TEST(Serial, QueuedByteReturnsWithoutPause) {
  TestBoard board;
  board.send(ms(1), {0xA5});
  uint64_t before = 0, after = 0;
  int c = 0;
  run_serial(board, [&] {
    chThdSleep(2000);
    before = board.host.now_ns();
    c = cin(0);
    after = board.host.now_ns();
  });
  EXPECT_EQ(c, 0xA5);
  EXPECT_LT(after - before, us(10));
}

TEST(Serial, WordIsLittleEndian) {
  TestBoard board;
  board.send(ms(1), {0x78, 0x56, 0x34, 0x12});
  uint32_t w = 0;
  int r = -1;
  run_serial(board, [&] { r = cin_word(&w, 100); });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(w, 0x12345678u);
}

// The limit bounds each gap, not the whole word.
TEST(Serial, WordWithGapsWithinLimitSucceeds) {
  TestBoard board;
  board.send(ms(1), {0x01, 0x02, 0x03, 0x04}, ms(80));
  uint32_t w = 0;
  int r = -1;
  run_serial(board, [&] { r = cin_word(&w, 100); });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(w, 0x04030201u);
}

TEST(Serial, ShortWordFailsAfterLimitAndConsumesBytes) {
  TestBoard board;
  board.send(ms(1), {0x01, 0x02, 0x03}, ms(1));
  board.send(sec(1), {0x5A});
  int r = 0, next = 0;
  uint64_t failed_at = 0;
  run_serial(board, [&] {
    uint32_t w = 0;
    r = cin_word(&w, 100);
    failed_at = board.host.now_ns();
    next = cin(2000);
  });
  EXPECT_EQ(r, -1);
  // 100 ms after the third byte (at 3 ms), plus the 0.5 ms pause.
  EXPECT_GE(failed_at, ms(103) + us(500));
  EXPECT_LE(failed_at, ms(104) + us(500));
  EXPECT_EQ(next, 0x5A);
}

TEST(Serial, ShortReadWithoutWaitingConsumesQueuedBytes) {
  TestBoard board;
  board.send(ms(1), {0x01, 0x02});
  board.send(sec(1), {0x5A});
  int r = 0, next = 0;
  run_serial(board, [&] {
    chThdSleep(10000);
    uint32_t w = 0;
    r = cin_word(&w, 0);
    next = cin(2000);
  });
  EXPECT_EQ(r, -1);
  EXPECT_EQ(next, 0x5A);
}

TEST(Serial, ReadTimesOutAfterLimit) {
  TestBoard board;
  int r = 0;
  uint64_t elapsed = 0;
  run_serial(board, [&] {
    uint64_t t0 = board.host.now_ns();
    r = cin(50);
    elapsed = board.host.now_ns() - t0;
  });
  EXPECT_EQ(r, -1);
  EXPECT_GE(elapsed, ms(50) + us(500));
  EXPECT_LE(elapsed, ms(51));
}

TEST(Serial, RepliesBeforeAnyReadGoToTheFirstPort) {
  TestBoard board;
  run_serial(board, [&] {
    const uint8_t bytes[] = {1, 2, 3};
    lock_bl_port();
    cout(bytes, sizeof(bytes));
  });
  EXPECT_EQ(board.link.sent_bytes(), (Bytes{1, 2, 3}));
}

TEST(Serial, StartsAtBootRate) {
  TestBoard board;
  run_serial(board, [] {});
  EXPECT_EQ(SD7.brr, 50u);
  EXPECT_EQ(board.link.bauds(), (std::vector<uint32_t>{2000000}));
}

// A restart keeps what is queued in both directions.
TEST(Serial, RestartKeepsQueuedBytes) {
  TestBoard board;
  board.send(ms(1), {0x11, 0x22, 0x33});
  Bytes got;
  run_serial(board, [&] {
    chThdSleep(5000);
    const Bytes reply = random_bytes(64, 3);
    cout(reply.data(), reply.size());
    port_setbaud(115200);
    for (int c; (c = cin(10)) >= 0;) got.push_back(static_cast<uint8_t>(c));
    chThdSleep(100000);
  });
  EXPECT_EQ(SD7.brr, 868u);
  EXPECT_EQ(got, (Bytes{0x11, 0x22, 0x33}));
  EXPECT_EQ(board.link.sent_bytes(), random_bytes(64, 3));
  EXPECT_EQ(board.link.bauds(), (std::vector<uint32_t>{2000000, 115200}));
}

}  // namespace
}  // namespace h7test
