// The STM32H7 embedded flash controller driver: 16 pages of 128 KiB in two banks, reads that
// survive broken ECC, blank check, page erase, programming of whole 32-byte flash words with a
// read-back check, and a mode in which the controller stays unlocked across operations.
//
// A flash word whose programming was cut off, or that was programmed over other data, holds
// broken ECC until its page is erased, and a plain read of it is a bus fault. Every read of the
// flash array here therefore belongs to a read run: stm32_flash_read_begin(), then
// stm32_flash_read_word() for each word, then stm32_flash_read_end(), true when no read of the
// run met broken ECC. Each load runs with FAULTMASK set and, for the run, SCB_CCR.BFHFNMIGN, so
// the core ignores the bus error (the word reads as anything) and the bank's DBECCERR flag
// records it. Interrupts wait only for the one load.
#pragma once

#include <cstdint>

#include "hw/regs.h"

constexpr uint32_t STM32_FLASH_NUMPAGES = 16;
constexpr uint32_t STM32_FLASH_PAGESIZE = FLASH_SECTOR_SIZE;
constexpr uint32_t STM32_FLASH_WORD_SIZE = 32;
// A controller that stays busy longer than this is taken as failed.
constexpr uint32_t STM32_FLASH_POLL_LIMIT_TICKS = 10000000;  // 10 s

uint32_t stm32_flash_getnumpages();
uint32_t stm32_flash_getpagesize(uint32_t page);
uint32_t stm32_flash_getpageaddr(uint32_t page);
void stm32_flash_read_begin();
uint32_t stm32_flash_read_word(uint32_t address);
bool stm32_flash_read_end();
// A page holding a word with broken ECC is not erased.
bool stm32_flash_ispageerased(uint32_t page);
bool stm32_flash_erasepage(uint32_t page);
bool stm32_flash_write(uint32_t address, const void* source, uint32_t length);
void stm32_flash_keep_unlocked(bool set);
void stm32_flash_lock();
