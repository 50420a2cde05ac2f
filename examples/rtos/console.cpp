#include "console.h"

#include "hw/mmio.h"
#include "hw/regs.h"

namespace rtos {
namespace {

constexpr uint32_t UART7_BRR_2000000 = 50;  // 100 MHz kernel clock / 2,000,000 baud

uint32_t uart7(uint32_t reg) {
  return UART7_BASE + reg;
}

void put(char c) {
  while ((mmio_read32(uart7(USART_ISR)) & USART_ISR_TXE) == 0) {
  }
  mmio_write32(uart7(USART_TDR), static_cast<uint8_t>(c));
}

}  // namespace

// Disabling first discards whatever the bootloader left and clears every status flag.
void console_start() {
  mmio_set_bits(RCC_C1_APB1LENR, RCC_APB1LENR_UART7EN);
  mmio_read32(RCC_C1_APB1LENR);  // the clock is running once the write has reached the RCC
  mmio_write32(uart7(USART_CR1), 0);
  mmio_write32(uart7(USART_CR2), 0);
  mmio_write32(uart7(USART_CR3), 0);
  mmio_write32(uart7(USART_PRESC), 0);
  mmio_write32(uart7(USART_BRR), UART7_BRR_2000000);
  mmio_write32(uart7(USART_CR1), USART_CR1_UE | USART_CR1_TE);
}

void console_line(const char* text, uint32_t len) {
  for (uint32_t i = 0; i < len; i++) put(text[i]);
  put('\r');
  put('\n');
}

}  // namespace rtos
