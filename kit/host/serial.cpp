// The serial driver's host port over the core's SD7 and SD8 and their queues. Arriving bytes are
// put into the input queue by the kit's event delivery; the output queue drains to the port's
// link as soon as bytes are put into it.
#include "kit/serial.h"

#include <array>

#include "hw/mmio.h"
#include "hw/regs.h"
#include "kit/core/queue.h"
#include "kit/core/serial_objects.h"
#include "kit/host/host_state.h"

using kit::host::detail::active;
using kit::host::detail::HostState;
using kit::host::detail::kit_error;
using kit::host::detail::never;

namespace {

constexpr int msg_ok = 0;
constexpr int msg_timeout = -1;

const char* name_of(const SerialDriver* sdp) {
  if (sdp == &SD7) return "SD7";
  if (sdp == &SD8) return "SD8";
  return nullptr;
}

// The driver behind a channel call, checked: a started port, called from thread context.
SerialDriver& port(HostState& h, void* ip, const char* caller) {
  auto* sdp = static_cast<SerialDriver*>(ip);
  if (name_of(sdp) == nullptr) kit_error("%s on an object that is not SD7 or SD8", caller);
  if (h.locked()) kit_error("%s on %s with the kernel lock held", caller, name_of(sdp));
  if (h.in_callback()) kit_error("%s on %s inside a timer callback", caller, name_of(sdp));
  if (sdp->state != SD_READY) kit_error("%s on %s, which is not started", caller, name_of(sdp));
  h.check_alive();
  return *sdp;
}

// Up to n bytes out of the queue, or into it; the count moved.
size_t take(io_queue& q, uint8_t* bp, size_t n) {
  size_t k = 0;
  while (k < n && q.count != 0) bp[k++] = queue_take(q);
  return k;
}

size_t put(io_queue& q, const uint8_t* bp, size_t n) {
  size_t k = 0;
  while (k < n && !queue_full(q)) queue_put(q, bp[k++]);
  return k;
}

// Takes up to n bytes; whenever the queue runs empty first, waits at most gap_ns for the next
// byte (never: without limit; 0: not at all). Bytes taken are gone even on a short return.
size_t read_bytes(HostState& h, SerialDriver& sd, uint8_t* bp, size_t n, uint64_t gap_ns) {
  h.deliver_due(true);
  size_t got = 0;
  for (;;) {
    got += take(sd.iqueue, bp + got, n - got);
    if (got == n || gap_ns == 0) return got;
    uint64_t deadline = gap_ns == never ? never : h.now() + gap_ns;
    if (!h.wait_until(deadline, [&sd] { return sd.iqueue.count > 0; })) return got;
  }
}

// Queues all n bytes. The host link takes every byte at once, so the output queue is emptied
// after each fill and a wait for space never arises; the write timeout has nothing to bound.
size_t write_bytes(HostState& h, SerialDriver& sd, const uint8_t* bp, size_t n) {
  std::array<uint8_t, SERIAL_BUFFERS_SIZE> out;
  size_t done = 0;
  while (done < n) {
    done += put(sd.oqueue, bp + done, n - done);
    size_t k = take(sd.oqueue, out.data(), out.size());
    if (kit::host::Link* link = h.link_of(&sd)) link->transmit(h.now(), {out.data(), k});
  }
  return n;
}

uint64_t gap_of(sysinterval_t timeout) {
  return kit::host::us(timeout);
}

size_t sd_write(void* ip, const uint8_t* bp, size_t n) {
  auto& h = active("_write");
  return write_bytes(h, port(h, ip, "_write"), bp, n);
}

size_t sd_read(void* ip, uint8_t* bp, size_t n) {
  auto& h = active("_read");
  return read_bytes(h, port(h, ip, "_read"), bp, n, never);
}

int sd_put(void* ip, uint8_t b) {
  auto& h = active("_put");
  write_bytes(h, port(h, ip, "_put"), &b, 1);
  return msg_ok;
}

int sd_get(void* ip) {
  auto& h = active("_get");
  uint8_t b = 0;
  read_bytes(h, port(h, ip, "_get"), &b, 1, never);
  return b;
}

int sd_putt(void* ip, uint8_t b, sysinterval_t) {
  auto& h = active("_putt");
  write_bytes(h, port(h, ip, "_putt"), &b, 1);
  return msg_ok;
}

int sd_gett(void* ip, sysinterval_t timeout) {
  auto& h = active("_gett");
  uint8_t b = 0;
  return read_bytes(h, port(h, ip, "_gett"), &b, 1, gap_of(timeout)) == 1 ? b : msg_timeout;
}

size_t sd_writet(void* ip, const uint8_t* bp, size_t n, sysinterval_t) {
  auto& h = active("_writet");
  return write_bytes(h, port(h, ip, "_writet"), bp, n);
}

size_t sd_readt(void* ip, uint8_t* bp, size_t n, sysinterval_t timeout) {
  auto& h = active("_readt");
  return read_bytes(h, port(h, ip, "_readt"), bp, n, gap_of(timeout));
}

int sd_ctl(void* ip, unsigned int, void*) {
  auto& h = active("_ctl");
  port(h, ip, "_ctl");
  return 0;
}

}  // namespace

const SerialChannelVMT sd_port_vmt = {0,       sd_write, sd_read,   sd_put,   sd_get,
                                      sd_putt, sd_gett,  sd_writet, sd_readt, sd_ctl};

void sdStart(SerialDriver* sdp, const SerialConfig* config) {
  auto& h = active("sdStart");
  const char* name = name_of(sdp);
  if (name == nullptr) kit_error("sdStart on an object that is not SD7 or SD8");
  if (h.locked()) kit_error("sdStart on %s with the kernel lock held", name);
  if (h.in_callback()) kit_error("sdStart on %s inside a timer callback", name);
  if (sdp->state == SD_UNINIT) kit_error("sdStart on %s before sdInit", name);
  h.check_alive();
  const SerialConfig* cfg = config != nullptr ? config : &sd_default_config;
  if (cfg->speed == 0) kit_error("sdStart on %s at 0 baud", name);
  uint32_t brr = uart_brr(sdp->clock, cfg->speed);
  if (brr < UART_BRR_MIN || brr > UART_BRR_MAX) {
    kit_error("sdStart on %s at %u baud: divisor %u is outside %u..%u", name, cfg->speed, brr,
              UART_BRR_MIN, UART_BRR_MAX);
  }
  if (sdp->state == SD_STOP) {
    // The sleep-mode clock enable sits at the same bit as the bus clock enable.
    uint32_t enable = sdp == &SD7 ? RCC_APB1LENR_UART7EN : RCC_APB1LENR_UART8EN;
    mmio_set_bits(RCC_C1_APB1LENR, enable);
    mmio_set_bits(RCC_C1_APB1LLPENR, enable);
  }
  sdp->config = cfg;
  sdp->brr = brr;
  sdp->state = SD_READY;
  if (kit::host::Link* link = h.link_of(sdp)) link->set_baud(cfg->speed);
}

// Every byte written has gone to the link already. Arrivals due by now are delivered, so that the
// caller sees the input as it stood when the last byte left; a live link's input is not read
// here, as what it holds may have been sent after that.
bool sdWaitSent(SerialDriver* sdp, sysinterval_t) {
  auto& h = active("sdWaitSent");
  if (name_of(sdp) == nullptr) kit_error("sdWaitSent on an object that is not SD7 or SD8");
  if (sdp->state != SD_READY) return true;
  port(h, sdp, "sdWaitSent");
  h.deliver_due(false);
  return true;
}
