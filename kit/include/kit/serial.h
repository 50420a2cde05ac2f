// The buffered serial driver: driver objects SD7 (UART7) and SD8 (UART8), each with a 512-byte
// input queue and a 512-byte output queue, reached through the channel method table `vmt`.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kit/kernel.h"

constexpr size_t SERIAL_BUFFERS_SIZE = 512;
// The UART kernel clock the divisors are computed from (PLL2 Q).
constexpr uint32_t SERIAL_UART_CLOCK = 100000000;
// The default record used when a start passes none.
constexpr uint32_t SERIAL_DEFAULT_BITRATE = 38400;
// Divisor limits of the UART when oversampling by 16.
constexpr uint32_t UART_BRR_MIN = 16;
constexpr uint32_t UART_BRR_MAX = 0xFFFF;

// The divisor for a rate: the nearest integer, halves going up. baud must not be 0.
constexpr uint32_t uart_brr(uint32_t clock, uint32_t baud) {
  return (clock + baud / 2) / baud;
}

struct SerialConfig {
  uint32_t speed;              // bits per second
  uint32_t cr1;                // extra bits OR-ed into CR1 on start
  uint32_t cr2;                // extra bits OR-ed into CR2
  uint32_t cr3;                // extra bits OR-ed into CR3
  void (*rxidle_cb)(void* p);  // idle-line callback, null for none
  void* rxidle_par;            // the pointer handed to it
};

// A byte ring shared between a thread and the driver's interrupt side.
struct io_queue {
  uint8_t* buffer;
  size_t size;
  size_t head;   // next byte to take
  size_t count;  // bytes held
};

enum sdstate_t : uint8_t { SD_UNINIT = 0, SD_STOP = 1, SD_READY = 2 };

struct SerialDriver;

// Channel methods, in this order. Timeouts are in ticks; a timeout of 0 never waits.
struct SerialChannelVMT {
  size_t instance_offset;
  size_t (*_write)(void* ip, const uint8_t* bp, size_t n);
  size_t (*_read)(void* ip, uint8_t* bp, size_t n);
  int (*_put)(void* ip, uint8_t b);
  int (*_get)(void* ip);
  int (*_putt)(void* ip, uint8_t b, sysinterval_t timeout);
  int (*_gett)(void* ip, sysinterval_t timeout);
  // Queues up to n bytes and starts transmission; each wait for space is bounded by timeout.
  // Returns the bytes accepted.
  size_t (*_writet)(void* ip, const uint8_t* bp, size_t n, sysinterval_t timeout);
  // Takes up to n bytes; each wait for the next byte, whenever the input queue runs empty, is
  // bounded by timeout. Bytes taken leave the queue even when fewer than n are returned.
  size_t (*_readt)(void* ip, uint8_t* bp, size_t n, sysinterval_t timeout);
  int (*_ctl)(void* ip, unsigned int operation, void* arg);
};

struct SerialDriver {
  const SerialChannelVMT* vmt;
  sdstate_t state;
  io_queue iqueue;
  io_queue oqueue;
  uint32_t clock;              // UART kernel clock in Hz
  const SerialConfig* config;  // record of the last start, kept while the port runs
  uint32_t brr;                // divisor programmed by the last start
  uint32_t uart;               // register block of the UART
};

extern SerialDriver SD7;
extern SerialDriver SD8;

// Creates the driver objects with their queues; they are stopped until their first start.
void sdInit();
// Applies the record (null: the default record) and leaves the port ready. On a running port it
// reprograms the UART in place, keeping both queues.
void sdStart(SerialDriver* sdp, const SerialConfig* config);
// Waits until every byte queued has left the UART, its last stop bit sent, for at most timeout
// ticks; true when it has. A port not started has nothing to send.
bool sdWaitSent(SerialDriver* sdp, sysinterval_t timeout);
