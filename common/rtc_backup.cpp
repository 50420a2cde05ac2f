// RTC backup registers and the boot-flag word kept in the first of them.
#include "common/stm32_util.h"
#include "hw/mmio.h"
#include "hw/regs.h"

namespace {

// The index is not range-checked: index 3 gives RTC_BKP0R + 12.
uint32_t rtc_bkp_addr(uint8_t i) {
  return RTC_BKP0R + 4u * i;
}

}  // namespace

void get_rtc_backup(uint8_t idx, uint32_t* v, uint8_t n) {
  // The sum is cut to 8 bits and the loop tests for equality, so n == 0 copies nothing.
  const uint8_t end = static_cast<uint8_t>(idx + n);
  for (uint8_t i = idx; i != end; i++) {
    *v++ = mmio_read32(rtc_bkp_addr(i));
  }
}

void set_rtc_backup(uint8_t idx, const uint32_t* v, uint8_t n) {
  if ((mmio_read32(RCC_BDCR) & RCC_BDCR_RTCEN) == 0) {
    mmio_set_bits(RCC_BDCR, RCC_BDCR_RTCEN);
  }
  // Backup registers ignore writes while DBP is clear, so this has to come before the loop.
  mmio_set_bits(PWR_CR1, PWR_CR1_DBP);
  const uint8_t end = static_cast<uint8_t>(idx + n);
  for (uint8_t i = idx; i != end; i++) {
    mmio_write32(rtc_bkp_addr(i), *v++);
  }
}

uint32_t check_fast_reboot() {
  uint32_t word;
  get_rtc_backup(0, &word, 1);
  return word;
}

void set_fast_reboot(uint32_t value) {
  // An equal word returns here, before the RTC enable or DBP is touched.
  if (check_fast_reboot() == value) return;
  set_rtc_backup(0, &value, 1);
}
