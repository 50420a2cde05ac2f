// The system time on TIM5: a free-running 32-bit counter at 1 MHz, compare channel 1 as the
// alarm of the kernel's next timer event.
#include "board/board_config.h"
#include "hw/mmio.h"
#include "hw/regs.h"
#include "kit/cortexm7/kit_chip.h"
#include "kit/hal.h"
#include "kit/placement.h"

namespace {

constexpr uint32_t ST_PRESCALER = CLOCK_TIM5_HZ / CH_CFG_ST_FREQUENCY - 1;  // 199

}  // namespace

void stInit() {
  mmio_set_bits(RCC_C1_APB1LENR, RCC_APB1LENR_TIM5EN);
  mmio_set_bits(RCC_C1_APB1LLPENR, RCC_APB1LENR_TIM5EN);
  mmio_read32(RCC_C1_APB1LLPENR);

  mmio_set_bits(DBGMCU_APB1LFZ1, DBGMCU_APB1LFZ1_TIM5);

  mmio_write32(TIM5_PSC, ST_PRESCALER);
  mmio_write32(TIM5_ARR, 0xFFFFFFFF);
  mmio_write32(TIM5_CCMR1, 0);
  mmio_write32(TIM5_CCR1, 0);
  mmio_write32(TIM5_DIER, 0);
  mmio_write32(TIM5_CR2, 0);
  mmio_write32(TIM5_EGR, TIM_EGR_UG);
  mmio_write32(TIM5_CR1, TIM_CR1_CEN);
}

KIT_ITCM_CODE systime_t st_lld_get_counter() {
  return mmio_read32(TIM5_CNT);
}

KIT_ITCM_CODE void st_lld_set_alarm(systime_t t) {
  mmio_write32(TIM5_CCR1, t);
  if ((mmio_read32(TIM5_DIER) & TIM_DIER_CC1IE) == 0) {
    mmio_write32(TIM5_SR, mmio_read32(TIM5_SR) & ~TIM_SR_CC1IF);
    mmio_write32(TIM5_DIER, TIM_DIER_CC1IE);
  }
  // The compare fires only on an exact match: a time the counter has already passed would
  // otherwise wait for the next wrap, 71 minutes away.
  if (static_cast<int32_t>(st_lld_get_counter() - t) >= 0) {
    mmio_write32(TIM5_EGR, TIM_EGR_CC1G);
  }
}

KIT_ITCM_CODE void st_lld_stop_alarm() {
  mmio_write32(TIM5_DIER, 0);
}

KIT_ITCM_CODE bool st_lld_take_alarm() {
  const uint32_t sr = mmio_read32(TIM5_SR);
  mmio_write32(TIM5_SR, sr & ~TIM_SR_CC1IF);
  return (sr & TIM_SR_CC1IF) != 0 && (mmio_read32(TIM5_DIER) & TIM_DIER_CC1IE) != 0;
}
