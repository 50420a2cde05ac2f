// SD7 and SD8 with their 512-byte input and output queues.
#include "kit/core/serial_objects.h"

#include "hw/regs.h"

SerialDriver SD7;
SerialDriver SD8;

const SerialConfig sd_default_config = {SERIAL_DEFAULT_BITRATE, 0, 0, 0, nullptr, nullptr};

namespace {

uint8_t sd_in_buf7[SERIAL_BUFFERS_SIZE];
uint8_t sd_out_buf7[SERIAL_BUFFERS_SIZE];
uint8_t sd_in_buf8[SERIAL_BUFFERS_SIZE];
uint8_t sd_out_buf8[SERIAL_BUFFERS_SIZE];

// Touches no UART register: the driver is only marked stopped, with both queues empty. A count is
// kept beside the head, so all 512 bytes are usable.
void object_init(SerialDriver* sdp, uint8_t* in, uint8_t* out, uint32_t uart) {
  sdp->vmt = &sd_port_vmt;
  sdp->state = SD_STOP;
  sdp->iqueue = {in, SERIAL_BUFFERS_SIZE, 0, 0};
  sdp->oqueue = {out, SERIAL_BUFFERS_SIZE, 0, 0};
  sdp->clock = SERIAL_UART_CLOCK;
  sdp->config = nullptr;
  sdp->brr = 0;
  sdp->uart = uart;
}

}  // namespace

// Must run before either driver is used; running it again would discard queued bytes.
void sdInit() {
  object_init(&SD7, sd_in_buf7, sd_out_buf7, UART7_BASE);
  object_init(&SD8, sd_in_buf8, sd_out_buf8, UART8_BASE);
}
