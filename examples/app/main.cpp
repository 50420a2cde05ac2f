// The example application: announces itself on UART7, and says when a watchdog reset started it;
// blinks the status LED and answers two commands on the same line: 'b' reboots into the
// bootloader and keeps it resident, 'w' starts the independent watchdog and stops, so the
// watchdog resets the chip.
//
// It relies on the state the bootloader leaves: clock tree running (UART7 kernel clock 100 MHz,
// TIM5 at 200 MHz), PE7/PE8 in UART7's alternate function, PD10 an output, interrupts masked.
// The bootloader switches the APB1 peripheral clocks off, so UART7 and TIM5 get theirs back here.
//
// Between events the core sleeps in WFI. Interrupts stay masked by PRIMASK, so no handler runs:
// the TIM5 compare and UART7 receive lines only wake the core, which then looks at the flags.
#include <cstdint>

#include "common/stm32_util.h"
#include "hw/irq.h"
#include "hw/mmio.h"
#include "hw/regs.h"
#include "kit/cpu.h"

namespace {

constexpr char BANNER[] = "h7boot example application: running\r\n";
constexpr char REBOOT_TEXT[] = "rebooting into the bootloader\r\n";
constexpr char WATCHDOG_TEXT[] = "waiting for the watchdog\r\n";
constexpr char WATCHDOG_RESET_TEXT[] = "started after a watchdog reset\r\n";

constexpr uint32_t UART7_BRR_2000000 = 50;  // 100 MHz kernel clock / 2,000,000 baud
constexpr uint32_t USART_ICR_ORECF = 1u << 3;

constexpr uint32_t TIM5_PSC_1MHZ = 199;  // 200 MHz timer clock / 200
constexpr uint32_t TIM5_ARR_FREE_RUNNING = 0xFFFFFFFF;
constexpr uint32_t LED_HALF_PERIOD_US = 250'000;  // toggled every 250 ms: 2 Hz

constexpr uint32_t STATUS_LED_PIN = 10;  // PD10, lit when low

constexpr uint32_t wake_irqs[] = {TIM5_IRQn, UART7_IRQn};

// IWDG1 counts the 32 kHz LSI; prescaler 1 divides by 8: 2000 counts are 0.5 s.
constexpr uint32_t IWDG_KEY_START = 0xCCCC;
constexpr uint32_t IWDG_KEY_UNLOCK = 0x5555;
constexpr uint32_t IWDG_KEY_RELOAD = 0xAAAA;
constexpr uint32_t IWDG_PR_DIV8 = 1;
constexpr uint32_t IWDG_RLR_HALF_SECOND = 1999;

uint32_t uart7(uint32_t reg) {
  return UART7_BASE + reg;
}
uint32_t tim5(uint32_t reg) {
  return TIM5_BASE + reg;
}
uint32_t iwdg1(uint32_t reg) {
  return IWDG1_BASE + reg;
}

void clocks_start() {
  mmio_set_bits(RCC_C1_APB1LENR, RCC_APB1LENR_UART7EN | RCC_APB1LENR_TIM5EN);
  mmio_read32(RCC_C1_APB1LENR);  // the clock is running once the write has reached the RCC
}

// 2,000,000 baud 8N1, no FIFO, polled. Disabling first discards whatever the bootloader left
// and clears every status flag.
void uart_start() {
  mmio_write32(uart7(USART_CR1), 0);
  mmio_write32(uart7(USART_CR2), 0);
  mmio_write32(uart7(USART_CR3), 0);
  mmio_write32(uart7(USART_PRESC), 0);
  mmio_write32(uart7(USART_BRR), UART7_BRR_2000000);
  mmio_write32(uart7(USART_CR1), USART_CR1_UE | USART_CR1_RE | USART_CR1_TE);
}

void uart_write(const char* text) {
  for (; *text != '\0'; text++) {
    while ((mmio_read32(uart7(USART_ISR)) & USART_ISR_TXE) == 0) {
    }
    mmio_write32(uart7(USART_TDR), static_cast<uint8_t>(*text));
  }
}

// Returns once the last byte's stop bit has left the wire.
void uart_flush() {
  while ((mmio_read32(uart7(USART_ISR)) & USART_ISR_TC) == 0) {
  }
}

// A received byte, or -1. An overrun loses bytes but must not stop reception.
int uart_poll() {
  const uint32_t isr = mmio_read32(uart7(USART_ISR));
  if (isr & USART_ISR_ORE) mmio_write32(uart7(USART_ICR), USART_ICR_ORECF);
  if ((isr & USART_ISR_RXNE) == 0) return -1;
  return static_cast<int>(mmio_read32(uart7(USART_RDR)) & 0xFF);
}

// Free running at 1 MHz; the prescaler takes effect at the update event. Compare channel 1 is
// the alarm of the next LED toggle.
void timer_start(uint32_t first_alarm_us) {
  mmio_write32(tim5(TIM_CR1), 0);
  mmio_write32(tim5(TIM_DIER), 0);
  mmio_write32(tim5(TIM_PSC), TIM5_PSC_1MHZ);
  mmio_write32(tim5(TIM_ARR), TIM5_ARR_FREE_RUNNING);
  mmio_write32(tim5(TIM_EGR), TIM_EGR_UG);
  mmio_write32(tim5(TIM_SR), 0);
  mmio_write32(tim5(TIM_CCR1), first_alarm_us);
  mmio_write32(tim5(TIM_DIER), TIM_DIER_CC1IE);
  mmio_write32(tim5(TIM_CR1), TIM_CR1_CEN);
}

// True once per alarm; the next one is due half_period_us later.
bool timer_alarm(uint32_t half_period_us) {
  if ((mmio_read32(tim5(TIM_SR)) & TIM_SR_CC1IF) == 0) return false;
  mmio_write32(tim5(TIM_SR), ~TIM_SR_CC1IF);
  mmio_write32(tim5(TIM_CCR1), mmio_read32(tim5(TIM_CCR1)) + half_period_us);
  return true;
}

// The two lines may wake the core from WFI: enabled in the NVIC and not held back by BASEPRI.
// PRIMASK stays set, so their handlers never run.
void wake_sources_start() {
  for (uint32_t irq : wake_irqs) {
    mmio_write32(NVIC_ICPR0 + 4 * (irq / 32), 1u << (irq % 32));
    mmio_write32(NVIC_ISER0 + 4 * (irq / 32), 1u << (irq % 32));
  }
  mmio_set_bits(uart7(USART_CR1), USART_CR1_RXNEIE);
  cpu_set_basepri(0);
}

// Sleeps until a wake source is raised, then clears what the NVIC latched, so that the next
// sleep waits for a new event; a source still raised latches again at once.
void sleep_until_event() {
  cpu_wfi();
  for (uint32_t irq : wake_irqs) {
    mmio_write32(NVIC_ICPR0 + 4 * (irq / 32), 1u << (irq % 32));
  }
}

bool led_lit() {
  return (mmio_read32(GPIOD_ODR) & (1u << STATUS_LED_PIN)) == 0;
}

// BSRR: the low half drives a pin high (dark), the high half drives it low (lit).
void led_set(bool lit) {
  mmio_write32(GPIOD_BSRR, 1u << (STATUS_LED_PIN + (lit ? 16 : 0)));
}

// The bootloader reads the boot-flag word at its next start and stays resident. The backup
// domain, RCC_BDCR included, takes writes only once PWR_CR1.DBP is set.
[[noreturn]] void reboot_into_bootloader() {
  uart_write(REBOOT_TEXT);
  uart_flush();
  mmio_set_bits(PWR_CR1, PWR_CR1_DBP);
  while ((mmio_read32(PWR_CR1) & PWR_CR1_DBP) == 0) {
  }
  if ((mmio_read32(RCC_BDCR) & RCC_BDCR_RTCEN) == 0) mmio_set_bits(RCC_BDCR, RCC_BDCR_RTCEN);
  mmio_write32(RTC_BKP0R, BOOT_FLAG_STAY);
  mmio_dsb();
  const uint32_t prigroup = mmio_read32(SCB_AIRCR) & (0x7u << SCB_AIRCR_PRIGROUP_Pos);
  mmio_write32(SCB_AIRCR, SCB_AIRCR_VECTKEY | prigroup | SCB_AIRCR_SYSRESETREQ);
  mmio_dsb();
  for (;;) {
  }
}

// Starts IWDG1 with a 0.5 s timeout and never refreshes it: the watchdog resets the chip, and
// the bootloader, seeing a watchdog reset, starts this application again at once.
[[noreturn]] void wait_for_watchdog() {
  mmio_write32(iwdg1(IWDG_KR), IWDG_KEY_START);
  mmio_write32(iwdg1(IWDG_KR), IWDG_KEY_UNLOCK);
  mmio_write32(iwdg1(IWDG_PR), IWDG_PR_DIV8);
  mmio_write32(iwdg1(IWDG_RLR), IWDG_RLR_HALF_SECOND);
  while (mmio_read32(iwdg1(IWDG_SR)) != 0) {
  }
  mmio_write32(iwdg1(IWDG_KR), IWDG_KEY_RELOAD);  // the counter restarts from the new reload value
  uart_write(WATCHDOG_TEXT);
  uart_flush();
  for (;;) {
  }
}

// RCC_RSR collects the flags of every reset until they are removed: read once, then cleared
// (RMVF set and released), so that the next start reads the cause of its own reset alone.
uint32_t take_reset_flags() {
  const uint32_t flags = mmio_read32(RCC_RSR);
  mmio_write32(RCC_RSR, RCC_RSR_RMVF);
  mmio_write32(RCC_RSR, 0);
  return flags;
}

}  // namespace

int main() {
  const uint32_t reset_flags = take_reset_flags();
  clocks_start();
  uart_start();
  timer_start(LED_HALF_PERIOD_US);
  wake_sources_start();
  led_set(true);
  uart_write(BANNER);
  if ((reset_flags & RCC_RSR_IWDG1RSTF) != 0) uart_write(WATCHDOG_RESET_TEXT);

  for (;;) {
    if (timer_alarm(LED_HALF_PERIOD_US)) {
      led_set(!led_lit());
    }
    switch (uart_poll()) {
      case 'b':
        reboot_into_bootloader();
      case 'w':
        wait_for_watchdog();
      default:
        break;
    }
    sleep_until_event();
  }
}
