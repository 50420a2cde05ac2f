// The serial port layer: the only path between the command protocol and the UART. It reads bytes
// and words with a per-gap time limit, answers on the port of the last complete read and can be
// locked to that port.
#include <cstddef>

#include "bootloader/support.h"
#include "kit/kernel.h"
#include "kit/serial.h"

namespace {

constexpr uint32_t BOOT_BAUD = 2000000;
constexpr uint32_t MIN_BAUD = 9600;
static_assert(uart_brr(SERIAL_UART_CLOCK, MIN_BAUD) <= UART_BRR_MAX,
              "every accepted rate has a divisor in range");
constexpr uint8_t UART_UNLOCKED = 0xFF;
constexpr sysinterval_t TICKS_PER_MS = 1000;
constexpr sysinterval_t EMPTY_READ_PAUSE = 500;  // 0.5 ms: the idle poll gives the core away
constexpr sysinterval_t WRITE_TIMEOUT = 100000;  // 100 ms for each wait for output space
// A full output queue takes 0.53 s at the slowest rate, 9600 baud.
constexpr sysinterval_t DRAIN_TIMEOUT = 1000000;

// The ports, in the order in which reads try them.
SerialDriver* const uarts[] = {&SD7};
constexpr uint8_t NUM_UARTS = sizeof(uarts) / sizeof(uarts[0]);

uint8_t last_uart;
uint8_t locked_uart = UART_UNLOCKED;
// The driver keeps a reference to the record while the port runs, so it is static and is
// rewritten in place.
SerialConfig sercfg;

// True when n bytes came from one port. Bytes taken by a short read are lost.
bool cin_data(uint8_t* data, uint8_t n, uint32_t timeout_ms) {
  for (uint8_t i = 0; i < NUM_UARTS; i++) {
    if (locked_uart != UART_UNLOCKED && locked_uart != i) {
      continue;
    }
    SerialDriver* port = uarts[i];
    if (port->vmt->_readt(port, data, n, timeout_ms * TICKS_PER_MS) == n) {
      last_uart = i;
      return true;
    }
  }
  chThdSleep(EMPTY_READ_PAUSE);
  return false;
}

}  // namespace

int cin(uint32_t timeout_ms) {
  uint8_t c;
  if (cin_data(&c, 1, timeout_ms)) {
    return c;
  }
  return -1;
}

bool cin_bytes(uint8_t* data, uint8_t n, uint32_t timeout_ms) {
  return cin_data(data, n, timeout_ms);
}

// The bytes land in arrival order, the first at the lowest address: a little-endian word.
int cin_word(uint32_t* wp, uint32_t timeout_ms) {
  return cin_data(reinterpret_cast<uint8_t*>(wp), 4, timeout_ms) ? 0 : -1;
}

// Replies go to the port of the last complete read; what cannot be queued within 100 ms of
// waiting for space is dropped.
void cout(const uint8_t* data, uint32_t len) {
  SerialDriver* port = uarts[last_uart];
  port->vmt->_writet(port, data, len, WRITE_TIMEOUT);
}

bool cout_drain() {
  SerialDriver* port = uarts[last_uart];
  return sdWaitSent(port, DRAIN_TIMEOUT) && port->iqueue.count == 0;
}

// The lock lasts until the next reset.
void lock_bl_port() {
  locked_uart = last_uart;
}

void init_uarts() {
  sercfg.speed = BOOT_BAUD;
  sdStart(uarts[0], &sercfg);
}

// The caller has already answered at the old rate, so an unusable rate leaves the port running
// as it is: one too fast for a divisor of 16 or more, or one below MIN_BAUD, where a single frame
// comes close to the 2 ms end-of-command limit and a board at such a rate could not be brought
// back without a reset.
void port_setbaud(uint32_t baud) {
  if (baud < MIN_BAUD) {
    return;
  }
  uint32_t brr = uart_brr(SERIAL_UART_CLOCK, baud);
  if (brr < UART_BRR_MIN) {
    return;
  }
  sercfg = SerialConfig{};
  sercfg.speed = baud;
  sdStart(uarts[last_uart], &sercfg);
}
