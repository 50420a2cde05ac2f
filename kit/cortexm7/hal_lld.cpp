// HAL start-up on the chip: peripheral resets, interrupt priorities, the driver objects and the
// system time; and the external-interrupt lines' service.
#include <algorithm>

#include "board/board_config.h"
#include "hw/irq.h"
#include "hw/mmio.h"
#include "hw/regs.h"
#include "kit/cortexm7/kit_chip.h"
#include "kit/hal.h"
#include "kit/serial.h"

namespace {

struct reset_group {
  uint32_t reg;
  uint32_t mask;
};

// Every peripheral is reset except the GPIO ports (already configured), the external memory
// controller and AHB3 bit 31.
constexpr reset_group peripheral_resets[] = {
    {RCC_AHB1RSTR, 0x7FFFFFFF}, {RCC_AHB2RSTR, 0xFFFFFFFF},  {RCC_AHB3RSTR, 0x7FFFEFFF},
    {RCC_AHB4RSTR, 0xFFFFF800}, {RCC_APB1LRSTR, 0xFFFFFFFF}, {RCC_APB1HRSTR, 0xFFFFFFFF},
    {RCC_APB2RSTR, 0xFFFFFFFF}, {RCC_APB3RSTR, 0xFFFFFFFF},  {RCC_APB4RSTR, 0xFFFFFFFF},
};

// Bytes: every interrupt number and priority fits one, and the table stays small.
struct irq_setting {
  uint8_t irq;
  uint8_t priority;
};

constexpr irq_setting irq_settings[] = {
    {EXTI0_IRQn, IRQ_PRIORITY_EXTI},     {EXTI0_IRQn + 1, IRQ_PRIORITY_EXTI},
    {EXTI0_IRQn + 2, IRQ_PRIORITY_EXTI}, {EXTI0_IRQn + 3, IRQ_PRIORITY_EXTI},
    {EXTI0_IRQn + 4, IRQ_PRIORITY_EXTI}, {EXTI9_5_IRQn, IRQ_PRIORITY_EXTI},
    {EXTI15_10_IRQn, IRQ_PRIORITY_EXTI}, {MDMA_IRQn, IRQ_PRIORITY_MDMA},
    {TIM5_IRQn, IRQ_PRIORITY_TIM5},      {UART7_IRQn, IRQ_PRIORITY_UART7},
    {UART8_IRQn, IRQ_PRIORITY_UART8},
};

static_assert(std::ranges::all_of(irq_settings,
                                  [](const irq_setting& s) {
                                    return EXC_IRQ0 + s.irq < RAM_VECTOR_COUNT;
                                  }),
              "every interrupt enabled has its entry in the vector table's ITCM copy");

// Priority bytes, four to a register.
void nvic_set_priority(uint32_t irq, uint32_t priority) {
  const uint32_t reg = NVIC_IPR0 + (irq & ~3u);
  const uint32_t shift = (irq & 3u) * 8;
  mmio_write32(reg, (mmio_read32(reg) & ~(0xFFu << shift)) | ((priority << 4) << shift));
}

}  // namespace

void irqInit() {
  for (const irq_setting& s : irq_settings) {
    const uint32_t word = (s.irq / 32) * 4;
    const uint32_t bit = 1u << (s.irq % 32);
    nvic_set_priority(s.irq, s.priority);
    mmio_write32(NVIC_ICPR0 + word, bit);
    mmio_write32(NVIC_ISER0 + word, bit);
  }
}

void hal_lld_init() {
  for (const reset_group& r : peripheral_resets) {
    mmio_set_bits(r.reg, r.mask);
    mmio_clear_bits(r.reg, r.mask);
    mmio_read32(r.reg);
  }
  irqInit();
}

void halInit() {
  hal_lld_init();
  sdInit();
  boardInit();
  stInit();
}

// No line callbacks exist on this board: serving a line is clearing its pending bit.
void exti_serve_interrupt(uint32_t lines) {
  const uint32_t pending = mmio_read32(EXTI_C1PR1) & lines;
  if (pending != 0) mmio_write32(EXTI_C1PR1, pending);
}
