// The board's start-up hooks and its pin table.
#include "common/watchdog.h"
#include "hw/mmio.h"
#include "hw/regs.h"
#include "kit/hal.h"

namespace {

// One GPIO port's register images, in the order of the reference manual's register map.
struct gpio_setup {
  uint32_t moder;
  uint32_t otyper;
  uint32_t ospeedr;
  uint32_t pupdr;
  uint32_t odr;
  uint32_t afrl;
  uint32_t afrh;
};

// Every pin a floating input, push-pull, high speed, output latch 1, AF0, except:
// PA13 SWDIO (AF0, pull-up), PA14 SWCLK (AF0, pull-down), PD10 status LED (output, starts high:
// dark), PE0/PE1 UART8 RX/TX (AF8, pull-up), PE7/PE8 UART7 RX/TX (AF7, pull-up).
enum gpio_setup_index : uint8_t { UNUSED_PORT, PORT_A, PORT_D, PORT_E };
constexpr gpio_setup gpio_setups[] = {
    {0, 0, 0xAAAAAAAA, 0, 0x0000FFFF, 0, 0},                               // unused port
    {0x28000000, 0, 0xAAAAAAAA, 0x24000000, 0x0000FFFF, 0, 0},             // A
    {0x00100000, 0, 0xAAAAAAAA, 0, 0x0000FFFF, 0, 0},                      // D
    {0x0002800A, 0, 0xAAAAAAAA, 0x00014005, 0x0000FFFF, 0x70000088, 0x7},  // E
};
// By index, so that the eight unused ports share one copy of their images.
constexpr gpio_setup_index gpio_default_config[GPIO_PORT_COUNT] = {
    PORT_A,       // A
    UNUSED_PORT,  // B
    UNUSED_PORT,  // C
    PORT_D,       // D
    PORT_E,       // E
    UNUSED_PORT,  // F
    UNUSED_PORT,  // G
    UNUSED_PORT,  // H
    UNUSED_PORT,  // I
    UNUSED_PORT,  // J
    UNUSED_PORT,  // K
};

constexpr uint32_t GPIO_PORTS_MASK = (1u << GPIO_PORT_COUNT) - 1;  // GPIOA..GPIOK

// MPU region 5: SRAM4 (64 KiB at 0x38000000), normal memory, not cacheable, full access.
constexpr uint32_t MPU_REGION_SRAM4 = 5;
constexpr uint32_t MPU_SRAM4_RBAR = 0x38000000;
constexpr uint32_t MPU_SRAM4_RASR = 0x0308001F;

constexpr uint32_t TCMCR_EN = 1u << 0;  // ITCMCR / DTCMCR

constexpr uint32_t RNG_CLOCK_EN = 1u << 6;  // RCC_C1_AHB2ENR / AHB2LPENR

// MODER last, so no pin drives or switches function before its other settings are in place.
void gpio_init(uint32_t port, const gpio_setup& config) {
  mmio_write32(port + GPIO_OTYPER, config.otyper);
  mmio_write32(port + GPIO_OSPEEDR, config.ospeedr);
  mmio_write32(port + GPIO_PUPDR, config.pupdr);
  mmio_write32(port + GPIO_ODR, config.odr);
  mmio_write32(port + GPIO_AFRL, config.afrl);
  mmio_write32(port + GPIO_AFRH, config.afrh);
  mmio_write32(port + GPIO_MODER, config.moder);
}

}  // namespace

void boardInit() {}

// Runs before .data and .bss exist: read-only data only.
// Called from the start-up assembly only: used, so that link-time optimization keeps it.
[[gnu::used]] void __early_init() {
  mmio_set_bits(RCC_AHB4RSTR, GPIO_PORTS_MASK);
  mmio_clear_bits(RCC_AHB4RSTR, GPIO_PORTS_MASK);
  mmio_read32(RCC_AHB4RSTR);
  mmio_set_bits(RCC_C1_AHB4ENR, GPIO_PORTS_MASK);
  mmio_set_bits(RCC_C1_AHB4LPENR, GPIO_PORTS_MASK);
  mmio_read32(RCC_C1_AHB4LPENR);

  for (uint32_t i = 0; i < GPIO_PORT_COUNT; i++) {
    gpio_init(GPIOA_BASE + i * GPIO_PORT_STRIDE, gpio_setups[gpio_default_config[i]]);
  }

  stm32_clock_init();

  mmio_set_bits(SCB_ITCMCR, TCMCR_EN);
  mmio_set_bits(SCB_DTCMCR, TCMCR_EN);

  // MPU_CTRL keeps its reset value: the region takes effect only if later code enables the MPU.
  mmio_write32(MPU_RNR, MPU_REGION_SRAM4);
  mmio_write32(MPU_RBAR, MPU_SRAM4_RBAR);
  mmio_write32(MPU_RASR, MPU_SRAM4_RASR);
}

void __late_init() {
  halInit();
  chSysInit();

  // The RNG runs (clock in run mode only) but is never read; its interrupt line stays off.
  mmio_set_bits(RCC_C1_AHB2ENR, RNG_CLOCK_EN);
  mmio_clear_bits(RCC_C1_AHB2LPENR, RNG_CLOCK_EN);
  mmio_read32(RCC_C1_AHB2LPENR);
  mmio_set_bits(RNG_CR, RNG_CR_IE);
  mmio_set_bits(RNG_CR, RNG_CR_RNGEN);

  stm32_watchdog_save_reason();
}
