// UART7 as the application's console: 2,000,000 baud 8N1, transmit only, polled.
#pragma once

#include <cstdint>

namespace rtos {

// Gives UART7 its bus clock back (the bootloader switches APB1's off) and starts it.
void console_start();
// Sends `len` bytes and then "\r\n". Returns once the last byte is in the transmitter.
void console_line(const char* text, uint32_t len);

}  // namespace rtos
