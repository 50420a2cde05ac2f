// The hand-off: decides whether flash holds a startable application at APP_BASE and, if so,
// leaves the bootloader for good in the state the application is promised.
#include "bootloader/bl_protocol.h"
#include "bootloader/board_info.h"
#include "bootloader/support.h"
#include "hw/mmio.h"
#include "hw/regs.h"
#include "kit/cpu.h"

namespace {

constexpr uint32_t ERASED_WORD = 0xFFFFFFFF;
// The kernel-lock level: masks every interrupt of priority 3 or more.
constexpr uint32_t KERNEL_LOCK_BASEPRI = 0x30;

struct bus_clocks {
  uint32_t enr;
  uint32_t lpenr;
};

// APB1L, APB1H and APB2, in the order they are switched off.
constexpr bus_clocks apb_clocks[] = {
    {RCC_C1_APB1LENR, RCC_C1_APB1LLPENR},
    {RCC_C1_APB1HENR, RCC_C1_APB1HLPENR},
    {RCC_C1_APB2ENR, RCC_C1_APB2LPENR},
};

void dcache_disable_clean() {
  mmio_write32(SCB_CSSELR, 0);
  mmio_dsb();
  mmio_clear_bits(SCB_CCR, SCB_CCR_DC);
  mmio_dsb();
  const uint32_t ccsidr = mmio_read32(SCB_CCSIDR);
  const uint32_t num_sets = (ccsidr >> 13) & 0x7FFF;
  const uint32_t associativity = (ccsidr >> 3) & 0x3FF;
  for (uint32_t set = num_sets + 1; set-- > 0;) {
    for (uint32_t way = associativity + 1; way-- > 0;) {
      mmio_write32(SCB_DCCISW, ((set << 5) & 0x3FE0) | (way << 30));
    }
  }
  mmio_dsb();
  mmio_isb();
}

void icache_disable() {
  mmio_dsb();
  mmio_isb();
  mmio_clear_bits(SCB_CCR, SCB_CCR_IC);
  mmio_write32(SCB_ICIALLU, 0);
  mmio_dsb();
  mmio_isb();
}

}  // namespace

void jump_to_app() {
  // 1. None of the first eight words may be erased, and their flash word must read without
  // broken ECC: a torn write of it is no image, and the start below would fault on it.
  uint32_t first[8];
  if (!flash_func_read_words(0, first, 8)) return;
  for (uint32_t word : first) {
    if (word == ERASED_WORD) return;
  }

  // 2. The reset handler must lie inside the firmware area.
  const uint32_t reset_handler = first[1];
  if (reset_handler < APP_BASE) return;
  if (reset_handler >= APP_BASE + board_info.fw_size) return;

  // 3, 4.
  flash_set_keep_unlocked(false);
  led_set(LED_OFF);

  // 5. Peripheral clocks off: the tick's timer and the UARTs stop, once the last reply has left.
  cout_drain();
  for (const bus_clocks& bus : apb_clocks) {
    mmio_read32(bus.enr);
    mmio_write32(bus.enr, 0);
    mmio_read32(bus.lpenr);
    mmio_write32(bus.lpenr, 0);
    mmio_read32(bus.lpenr);
  }

  // 6-9.
  cpu_disable_irq();
  mmio_write32(SCB_VTOR, APP_BASE);
  const uint32_t stack = mmio_read32(APP_BASE);
  const uint32_t entry = mmio_read32(APP_BASE + 4);
  mmio_dsb();
  mmio_isb();

  // 10, 11.
  dcache_disable_clean();
  icache_disable();

  // 12-14.
  cpu_start_image(KERNEL_LOCK_BASEPRI, stack, entry);
}
