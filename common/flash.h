// The STM32H7 embedded flash controller driver: 16 pages of 128 KiB in two banks, blank check,
// page erase, programming of whole 32-byte flash words with a read-back check, and a mode in
// which the controller stays unlocked across operations.
#pragma once

#include <cstdint>

constexpr uint32_t STM32_FLASH_NUMPAGES = 16;
constexpr uint32_t STM32_FLASH_PAGESIZE = 0x20000;
constexpr uint32_t STM32_FLASH_WORD_SIZE = 32;
// A controller that stays busy longer than this is taken as failed.
constexpr uint32_t STM32_FLASH_POLL_LIMIT_TICKS = 10000000;  // 10 s

uint32_t stm32_flash_getnumpages();
uint32_t stm32_flash_getpagesize(uint32_t page);
uint32_t stm32_flash_getpageaddr(uint32_t page);
bool stm32_flash_ispageerased(uint32_t page);
bool stm32_flash_erasepage(uint32_t page);
bool stm32_flash_write(uint32_t address, const void* source, uint32_t length);
void stm32_flash_keep_unlocked(bool set);
void stm32_flash_lock();
