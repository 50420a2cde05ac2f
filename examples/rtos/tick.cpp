#include "tick.h"

#include "core_regs.h"
#include "hw/mmio.h"
#include "hw/regs.h"

namespace rtos {
namespace {

constexpr uint32_t CORE_CLOCK_HZ = 400'000'000;
constexpr uint32_t TICK_HZ = 1000;
constexpr uint32_t TIM5_PSC_1MHZ = 199;  // 200 MHz timer clock / 200

volatile uint32_t ticks;
volatile uint32_t last_tick_us;
volatile TickStats stats = {UINT32_MAX, 0, 0, 0};

void timer_start() {
  mmio_set_bits(RCC_C1_APB1LENR, RCC_APB1LENR_TIM5EN);
  mmio_read32(RCC_C1_APB1LENR);
  mmio_write32(TIM5_CR1, 0);
  mmio_write32(TIM5_DIER, 0);
  mmio_write32(TIM5_PSC, TIM5_PSC_1MHZ);
  mmio_write32(TIM5_ARR, 0xFFFFFFFF);
  mmio_write32(TIM5_EGR, TIM_EGR_UG);  // the prescaler takes effect at the update event
  mmio_write32(TIM5_CR1, TIM_CR1_CEN);
}

}  // namespace

void tick_start() {
  timer_start();
  mmio_write32(SYST_RVR, CORE_CLOCK_HZ / TICK_HZ - 1);
  mmio_write32(SYST_CVR, 0);
  mmio_write32(SYST_CSR, SYST_CSR_CLKSOURCE | SYST_CSR_TICKINT | SYST_CSR_ENABLE);
}

uint32_t tick_count() {
  return ticks;
}

TickStats tick_stats() {
  return {stats.spacing_min_us, stats.spacing_max_us, stats.fp_frames, stats.lazy_mismatches};
}

// The C half of SysTick_Handler, entered with its EXC_RETURN and the preempted code's frame. It
// runs no FP instruction, so the lazy state it looks at is the preempted code's.
extern "C" [[gnu::used]] void tick_isr(uint32_t exc_return, const uint32_t* frame) {
  const uint32_t now_us = mmio_read32(TIM5_CNT);
  const uint32_t n = ticks + 1;
  ticks = n;
  if (n > 1) {
    const uint32_t spacing = now_us - last_tick_us;
    if (spacing < stats.spacing_min_us) stats.spacing_min_us = spacing;
    if (spacing > stats.spacing_max_us) stats.spacing_max_us = spacing;
  }
  last_tick_us = now_us;
  if ((exc_return & EXC_RETURN_BASIC_FRAME) == 0) {
    stats.fp_frames = stats.fp_frames + 1;
    const bool lazy = (mmio_read32(FPU_FPCCR) & FPCCR_LSPACT) != 0;
    if (!lazy || mmio_read32(FPU_FPCAR) != reinterpret_cast<uint32_t>(frame + FRAME_S0)) {
      stats.lazy_mismatches = stats.lazy_mismatches + 1;
    }
  }
  mmio_write32(SCB_ICSR, ICSR_PENDSVSET);
}

extern "C" [[gnu::naked]] void SysTick_Handler() {
  __asm__ volatile(
      "mov r0, lr\n\t"
      "tst lr, #4\n\t"
      "ite eq\n\t"
      "mrseq r1, msp\n\t"
      "mrsne r1, psp\n\t"
      "b tick_isr\n\t");
}

}  // namespace rtos
