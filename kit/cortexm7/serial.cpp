// The interrupt-driven serial driver for UART7 (SD7) and UART8 (SD8): 512-byte input and output
// queues shared with the UART interrupt under the kernel lock, and the channel methods over them.
#include "kit/serial.h"

#include "common/mmio.h"
#include "common/regs.h"
#include "kit/cortexm7/kit_chip.h"
#include "kit/placement.h"

SerialDriver SD7;
SerialDriver SD8;

namespace {

constexpr uint32_t UART_CR1_START =
    USART_CR1_UE | USART_CR1_RE | USART_CR1_TE | USART_CR1_RXNEIE | USART_CR1_PEIE;  // 0x12D
constexpr uint32_t UART_CR2_START = 0x40;  // LIN break-detection interrupt
constexpr uint32_t UART_CR3_START = 0x1;   // error interrupt
constexpr uint32_t UART_ICR_ALL = 0xFFFFFFFF;
constexpr uint32_t UART_DATA_MASK = 0xFF;
// Waits without end are made of waits of this length.
constexpr sysinterval_t WAIT_SLICE = 0x7FFFFFFF;

uint8_t sd_in_buf7[SERIAL_BUFFERS_SIZE];
uint8_t sd_out_buf7[SERIAL_BUFFERS_SIZE];
uint8_t sd_in_buf8[SERIAL_BUFFERS_SIZE];
uint8_t sd_out_buf8[SERIAL_BUFFERS_SIZE];

constexpr SerialConfig default_config = {SERIAL_DEFAULT_BITRATE, 0, 0, 0, nullptr, nullptr};

KIT_ITCM_CODE size_t queue_next(const io_queue& q, size_t i) {
  return i + 1 == q.size ? 0 : i + 1;
}

KIT_ITCM_CODE uint8_t queue_take(io_queue& q) {
  const uint8_t b = q.buffer[q.head];
  q.head = queue_next(q, q.head);
  q.count--;
  return b;
}

KIT_ITCM_CODE void queue_put(io_queue& q, uint8_t b) {
  size_t tail = q.head + q.count;
  if (tail >= q.size) tail -= q.size;
  q.buffer[tail] = b;
  q.count++;
}

// A wait for the queue's count to leave `value`: bounded by timeout, or without end.
bool queue_wait(const io_queue& q, size_t value, sysinterval_t timeout, bool forever) {
  if (!forever) return kernel_wait_while(&q.count, value, timeout);
  while (!kernel_wait_while(&q.count, value, WAIT_SLICE)) {
  }
  return true;
}

size_t read_bytes(SerialDriver* sdp, uint8_t* bp, size_t n, sysinterval_t timeout, bool forever) {
  io_queue& q = sdp->iqueue;
  size_t done = 0;
  while (done < n) {
    chSysLock();
    if (q.count != 0) {
      bp[done++] = queue_take(q);
      chSysUnlock();
      continue;
    }
    chSysUnlock();
    if (!queue_wait(q, 0, timeout, forever)) break;
  }
  return done;
}

size_t write_bytes(SerialDriver* sdp, const uint8_t* bp, size_t n, sysinterval_t timeout,
                   bool forever) {
  io_queue& q = sdp->oqueue;
  size_t done = 0;
  while (done < n) {
    chSysLock();
    if (q.count != q.size) {
      queue_put(q, bp[done++]);
      mmio_set_bits(sdp->uart + USART_CR1, USART_CR1_TXEIE | USART_CR1_TCIE);
      chSysUnlock();
      continue;
    }
    chSysUnlock();
    if (!queue_wait(q, q.size, timeout, forever)) break;
  }
  return done;
}

SerialDriver* driver(void* ip) {
  return static_cast<SerialDriver*>(ip);
}

size_t sd_write(void* ip, const uint8_t* bp, size_t n) {
  return write_bytes(driver(ip), bp, n, 0, true);
}
size_t sd_read(void* ip, uint8_t* bp, size_t n) {
  return read_bytes(driver(ip), bp, n, 0, true);
}
int sd_put(void* ip, uint8_t b) {
  return write_bytes(driver(ip), &b, 1, 0, true) == 1 ? 0 : -1;
}
int sd_get(void* ip) {
  uint8_t b;
  return read_bytes(driver(ip), &b, 1, 0, true) == 1 ? b : -1;
}
int sd_putt(void* ip, uint8_t b, sysinterval_t timeout) {
  return write_bytes(driver(ip), &b, 1, timeout, false) == 1 ? 0 : -1;
}
int sd_gett(void* ip, sysinterval_t timeout) {
  uint8_t b;
  return read_bytes(driver(ip), &b, 1, timeout, false) == 1 ? b : -1;
}
size_t sd_writet(void* ip, const uint8_t* bp, size_t n, sysinterval_t timeout) {
  return write_bytes(driver(ip), bp, n, timeout, false);
}
size_t sd_readt(void* ip, uint8_t* bp, size_t n, sysinterval_t timeout) {
  return read_bytes(driver(ip), bp, n, timeout, false);
}
int sd_ctl(void*, unsigned int, void*) {
  return 0;
}

constexpr SerialChannelVMT vmt = {0,       sd_write, sd_read,   sd_put,   sd_get,
                                  sd_putt, sd_gett,  sd_writet, sd_readt, sd_ctl};

void object_init(SerialDriver* sdp, uint8_t* in, uint8_t* out, uint32_t uart) {
  sdp->vmt = &vmt;
  sdp->state = SD_STOP;
  sdp->iqueue = {in, SERIAL_BUFFERS_SIZE, 0, 0};
  sdp->oqueue = {out, SERIAL_BUFFERS_SIZE, 0, 0};
  sdp->clock = SERIAL_UART_CLOCK;
  sdp->config = nullptr;
  sdp->brr = 0;
  sdp->uart = uart;
}

// The divisor for a rate, kept inside what the UART accepts; rate 0 gives the slowest.
uint32_t divisor(uint32_t clock, uint32_t speed) {
  if (speed == 0) return UART_BRR_MAX;
  const uint32_t brr = uart_brr(clock, speed);
  if (brr < UART_BRR_MIN) return UART_BRR_MIN;
  if (brr > UART_BRR_MAX) return UART_BRR_MAX;
  return brr;
}

}  // namespace

void sdInit() {
  object_init(&SD7, sd_in_buf7, sd_out_buf7, UART7_BASE);
  object_init(&SD8, sd_in_buf8, sd_out_buf8, UART8_BASE);
}

void sdStart(SerialDriver* sdp, const SerialConfig* config) {
  if (config == nullptr) config = &default_config;
  const uint32_t u = sdp->uart;

  chSysLock();
  if (sdp->state == SD_STOP) {
    const uint32_t en = sdp == &SD7 ? RCC_APB1LENR_UART7EN : RCC_APB1LENR_UART8EN;
    mmio_set_bits(RCC_C1_APB1LENR, en);
    mmio_set_bits(RCC_C1_APB1LLPENR, en);
    mmio_read32(RCC_C1_APB1LLPENR);
  } else {
    // The divisor and the line format take writes only while the UART is disabled; the queues
    // are kept and transmission goes on after the restart.
    mmio_clear_bits(u + USART_CR1, USART_CR1_UE);
  }
  sdp->config = config;
  sdp->brr = divisor(sdp->clock, config->speed);

  uint32_t cr1 = UART_CR1_START | config->cr1;
  if (config->rxidle_cb != nullptr) cr1 |= USART_CR1_IDLEIE;
  if (sdp->oqueue.count != 0) cr1 |= USART_CR1_TXEIE | USART_CR1_TCIE;
  mmio_write32(u + USART_BRR, sdp->brr);
  mmio_write32(u + USART_CR2, UART_CR2_START | config->cr2);
  mmio_write32(u + USART_CR3, UART_CR3_START | config->cr3);
  mmio_write32(u + USART_CR1, cr1);
  mmio_write32(u + USART_ICR, UART_ICR_ALL);
  sdp->state = SD_READY;
  chSysUnlock();
}

KIT_ITCM_CODE void sd_serve_interrupt(SerialDriver* sdp) {
  const uint32_t u = sdp->uart;
  uint32_t isr = mmio_read32(u + USART_ISR);
  mmio_write32(u + USART_ICR, isr);

  if ((isr & USART_ISR_IDLE) != 0 && sdp->config->rxidle_cb != nullptr) {
    sdp->config->rxidle_cb(sdp->config->rxidle_par);
  }

  chSysLock();
  // A byte that finds the input queue full is dropped; the queued ones keep their order.
  while ((isr & USART_ISR_RXNE) != 0) {
    const uint8_t b = mmio_read32(u + USART_RDR) & UART_DATA_MASK;
    if (sdp->iqueue.count != sdp->iqueue.size) queue_put(sdp->iqueue, b);
    isr = mmio_read32(u + USART_ISR);
  }

  const uint32_t cr1_read = mmio_read32(u + USART_CR1);
  uint32_t cr1 = cr1_read;
  if ((cr1 & USART_CR1_TXEIE) != 0) {
    while ((isr & USART_ISR_TXE) != 0) {
      if (sdp->oqueue.count == 0) {
        cr1 &= ~USART_CR1_TXEIE;
        break;
      }
      mmio_write32(u + USART_TDR, queue_take(sdp->oqueue));
      isr = mmio_read32(u + USART_ISR);
    }
  }
  // The last byte has left the shift register.
  if ((cr1 & (USART_CR1_TXEIE | USART_CR1_TCIE)) == USART_CR1_TCIE && (isr & USART_ISR_TC) != 0) {
    cr1 &= ~USART_CR1_TCIE;
  }
  // Written only when an interrupt enable changed: most interrupts only receive.
  if (cr1 != cr1_read) mmio_write32(u + USART_CR1, cr1);
  chSysUnlock();
}
