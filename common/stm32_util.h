// Chip support routines shared by the drivers.
#pragma once

#include <cstdint>

// Invalidates the data cache, line by line, over [start, start + size).
void stm32_cacheBufferInvalidate(uint32_t start, uint32_t size);

// RTC backup registers RTC_BKP0R..RTC_BKP31R. Indices are 8-bit and wrap; callers keep
// idx + n within the 32 registers.
void get_rtc_backup(uint8_t idx, uint32_t* v, uint8_t n);
// Enables the RTC and backup-domain write access (left enabled), then writes the registers.
void set_rtc_backup(uint8_t idx, const uint32_t* v, uint8_t n);

// The boot-flag word in RTC_BKP0R, left by the application before a reset.
constexpr uint32_t BOOT_FLAG_STAY = 0xB0070001;  // stay resident without a timeout
constexpr uint32_t BOOT_FLAG_FAST = 0xB0070002;  // start the application at once
// Left by the bootloader itself: the watchdog flag in RCC_RSR has been served once. No request.
constexpr uint32_t BOOT_FLAG_WATCHDOG_SERVED = 0xB0070010;
uint32_t check_fast_reboot();
// Writes the word only when it differs from the value given.
void set_fast_reboot(uint32_t value);
