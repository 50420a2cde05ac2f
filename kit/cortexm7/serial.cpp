// The serial driver's chip port for UART7 (SD7) and UART8 (SD8): the channel methods over the
// core's queues, which they share with the UART interrupt under the kernel lock, the UART's
// start and its interrupt.
#include "kit/serial.h"

#include "hw/mmio.h"
#include "hw/regs.h"
#include "kit/core/queue.h"
#include "kit/core/serial_objects.h"
#include "kit/cortexm7/kit_chip.h"
#include "kit/placement.h"

namespace {

constexpr uint32_t UART_CR1_START =
    USART_CR1_UE | USART_CR1_RE | USART_CR1_TE | USART_CR1_RXNEIE | USART_CR1_PEIE;  // 0x12D
constexpr uint32_t UART_CR2_START = 0x40;  // LIN break-detection interrupt
constexpr uint32_t UART_CR3_START = 0x1;   // error interrupt
constexpr uint32_t UART_ICR_ALL = 0xFFFFFFFF;
constexpr uint32_t UART_DATA_MASK = 0xFF;
// Waits without end are made of waits of this length.
constexpr sysinterval_t WAIT_SLICE = 0x7FFFFFFF;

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
    if (!queue_full(q)) {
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

// The divisor for a rate, kept inside what the UART accepts; rate 0 gives the slowest.
uint32_t divisor(uint32_t clock, uint32_t speed) {
  if (speed == 0) return UART_BRR_MAX;
  const uint32_t brr = uart_brr(clock, speed);
  if (brr < UART_BRR_MIN) return UART_BRR_MIN;
  if (brr > UART_BRR_MAX) return UART_BRR_MAX;
  return brr;
}

}  // namespace

const SerialChannelVMT sd_port_vmt = {0,       sd_write, sd_read,   sd_put,   sd_get,
                                      sd_putt, sd_gett,  sd_writet, sd_readt, sd_ctl};

void sdStart(SerialDriver* sdp, const SerialConfig* config) {
  if (config == nullptr) config = &sd_default_config;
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

// The interrupt clears TXEIE once the output queue is empty and TCIE once the shift register has
// finished after that: both clear means the last byte has left. A busy wait, so that the caller
// sees the end within a byte time.
bool sdWaitSent(SerialDriver* sdp, sysinterval_t timeout) {
  if (sdp->state != SD_READY) return true;
  const systime_t start = chVTGetSystemTimeX();
  while ((mmio_read32(sdp->uart + USART_CR1) & (USART_CR1_TXEIE | USART_CR1_TCIE)) != 0) {
    if (chVTGetSystemTimeX() - start >= timeout) return false;
  }
  return true;
}

KIT_ITCM_CODE void sd_serve_interrupt(SerialDriver* sdp) {
  const uint32_t u = sdp->uart;
  uint32_t isr = mmio_read32(u + USART_ISR);
  mmio_write32(u + USART_ICR, isr);

  if ((isr & USART_ISR_IDLE) != 0 && sdp->config->rxidle_cb != nullptr) {
    sdp->config->rxidle_cb(sdp->config->rxidle_par);
  }

  chSysLock();
  while ((isr & USART_ISR_RXNE) != 0) {
    queue_receive(sdp->iqueue, static_cast<uint8_t>(mmio_read32(u + USART_RDR) & UART_DATA_MASK));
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
