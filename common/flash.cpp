// The STM32H7 embedded flash controller driver.
//
// Every poll of the controller gives up after STM32_FLASH_POLL_LIMIT_TICKS: a controller that
// never becomes idle turns the erase or write into a false result instead of hanging the caller.
#include "common/flash.h"

#include <cstring>

#include "common/stm32_util.h"
#include "hw/mmio.h"
#include "hw/regs.h"
#include "kit/cpu.h"
#include "kit/kernel.h"

namespace {

constexpr uint32_t BANK1_LAST_PAGE = 7;
constexpr uint32_t WORDS_PER_FLASH_WORD = STM32_FLASH_WORD_SIZE / 4;
constexpr uint32_t ERASED_WORD = 0xFFFFFFFF;
constexpr uint32_t SR_ACTIVE = FLASH_SR_BSY | FLASH_SR_WBNE | FLASH_SR_QW;

bool flash_keep_unlocked = false;

bool poll_limit_reached(systime_t start) {
  return static_cast<systime_t>(chVTGetSystemTimeX() - start) >= STM32_FLASH_POLL_LIMIT_TICKS;
}

// Polls sr until every one of bits reads 0; false once the limit counted from start has passed.
bool poll_clear(uint32_t sr, uint32_t bits, systime_t start) {
  while ((mmio_read32(sr) & bits) != 0) {
    if (poll_limit_reached(start)) return false;
  }
  return true;
}

// True once both banks have been seen idle in one pass: an idle FLASH_SR1 read directly
// followed by an idle FLASH_SR2 read. While bank 2 is active it is polled on its own, then
// bank 1 is checked again.
bool stm32_flash_wait_idle() {
  mmio_dsb();
  const systime_t start = chVTGetSystemTimeX();
  for (;;) {
    if (!poll_clear(FLASH_SR1, SR_ACTIVE, start)) return false;
    if ((mmio_read32(FLASH_SR2) & SR_ACTIVE) == 0) return true;
    if (!poll_clear(FLASH_SR2, SR_ACTIVE, start)) return false;
  }
}

// False when the controller did not become idle; no key is written then.
bool stm32_flash_unlock() {
  if (flash_keep_unlocked) return true;
  if (!stm32_flash_wait_idle()) return false;
  if ((mmio_read32(FLASH_CR1) & FLASH_CR_LOCK) != 0) {
    mmio_write32(FLASH_KEYR1, FLASH_KEY1);
    mmio_write32(FLASH_KEYR1, FLASH_KEY2);
  }
  if ((mmio_read32(FLASH_CR2) & FLASH_CR_LOCK) != 0) {
    mmio_write32(FLASH_KEYR2, FLASH_KEY1);
    mmio_write32(FLASH_KEYR2, FLASH_KEY2);
  }
  return true;
}

// Offset of the bank's registers from bank 1's: bank 1 below 0x08100000, bank 2 from there.
uint32_t bank_offset_of_address(uint32_t address) {
  return address - FLASH_ARRAY_BASE < FLASH_BANK_SIZE ? 0 : FLASH_BANK2_OFFSET;
}

// True when the n words at address read without broken ECC and hold source's bytes, or are
// all erased when source is null.
bool flash_words_match(uint32_t address, uint32_t n, const uint8_t* source) {
  stm32_flash_read_begin();
  bool match = true;
  for (uint32_t i = 0; match && i < n; i++) {
    uint32_t expected = ERASED_WORD;
    if (source != nullptr) std::memcpy(&expected, source + 4 * i, sizeof expected);
    match = stm32_flash_read_word(address + 4 * i) == expected;
  }
  return stm32_flash_read_end() && match;
}

bool flash_block_blank(uint32_t address) {
  return flash_words_match(address, WORDS_PER_FLASH_WORD, nullptr);
}

bool flash_block_equals(uint32_t address, const uint8_t* source) {
  return flash_words_match(address, WORDS_PER_FLASH_WORD, source);
}

// Programs one blank 32-byte block at address; false when the controller stayed busy or the
// block reads back different. The stores updated a cached copy of the block (flash is
// write-through); the check reads the array (stm32_flash_read_word).
bool flash_program_block(uint32_t address, const uint8_t* source) {
  const uint32_t bank = bank_offset_of_address(address);
  const uint32_t cr = FLASH_CR1 + bank;
  const uint32_t sr = FLASH_SR1 + bank;
  const uint32_t ccr = FLASH_CCR1 + bank;

  if (!stm32_flash_wait_idle()) return false;
  mmio_write32(ccr, 0xFFFFFFFF);
  mmio_set_bits(cr, FLASH_CR_PG);
  for (uint32_t i = 0; i < WORDS_PER_FLASH_WORD; i++) {
    if (!poll_clear(sr, FLASH_SR_BSY | FLASH_SR_QW, chVTGetSystemTimeX())) return false;
    uint32_t word;
    std::memcpy(&word, source + 4 * i, sizeof word);
    mmio_write32(address + 4 * i, word);
  }
  mmio_dsb();
  if (!stm32_flash_wait_idle()) return false;
  mmio_write32(ccr, 0xFFFFFFFF);
  mmio_clear_bits(cr, FLASH_CR_PG);
  return flash_block_equals(address, source);
}

// Runs the sector erase of page; false when the controller stayed busy. SER is cleared once the
// erase has ended: a program with SER still set is a sequence error (PGSERR). A bank that stays
// busy keeps it, and fails every program until the next erase writes FLASH_CR afresh.
bool flash_erase_sector(uint32_t page) {
  mmio_write32(FLASH_CCR1, 0xFFFFFFFF);
  mmio_write32(FLASH_CCR2, 0xFFFFFFFF);

  const bool bank1 = page <= BANK1_LAST_PAGE;
  const uint32_t sector = bank1 ? page : page - (BANK1_LAST_PAGE + 1);
  const uint32_t cr = bank1 ? FLASH_CR1 : FLASH_CR2;
  const uint32_t sr = bank1 ? FLASH_SR1 : FLASH_SR2;

  if (!stm32_flash_wait_idle()) return false;
  mmio_write32(cr, (sector << FLASH_CR_SNB_Pos) | (2u << FLASH_CR_PSIZE_Pos) | FLASH_CR_SER);
  mmio_set_bits(cr, FLASH_CR_START);
  if (!poll_clear(sr, FLASH_SR_QW, chVTGetSystemTimeX())) return false;
  if (!stm32_flash_wait_idle()) return false;
  mmio_clear_bits(cr, FLASH_CR_SER);
  stm32_cacheBufferInvalidate(stm32_flash_getpageaddr(page), STM32_FLASH_PAGESIZE);
  return true;
}

}  // namespace

uint32_t stm32_flash_getnumpages() {
  return STM32_FLASH_NUMPAGES;
}

uint32_t stm32_flash_getpagesize(uint32_t /*page*/) {
  return STM32_FLASH_PAGESIZE;
}

uint32_t stm32_flash_getpageaddr(uint32_t page) {
  if (page >= STM32_FLASH_NUMPAGES) return 0;
  return FLASH_ARRAY_BASE + page * STM32_FLASH_PAGESIZE;
}

void stm32_flash_read_begin() {
  mmio_set_bits(SCB_CCR, SCB_CCR_BFHFNMIGN);
  mmio_dsb();
  mmio_isb();
}

// Reads the array, not a cached copy: a line is invalidated as its first word is read. Every
// driver read starts its lines there except a read from inside a line, which finds it current
// because each programmed block is read back from its start.
uint32_t stm32_flash_read_word(uint32_t address) {
  if (address % STM32_FLASH_WORD_SIZE == 0) {
    stm32_cacheBufferInvalidate(address, STM32_FLASH_WORD_SIZE);
  }
  cpu_set_faultmask();
  const uint32_t word = mmio_read32(address);
  cpu_clear_faultmask();
  return word;
}

// DBECCERR stays set until cleared, so one look at both banks after the run covers every load
// in it (the DSB lets the last load complete first). Outside runs it is clear: only a run reads
// a broken word without faulting, a reset clears it, and so does this end of a run that met one.
bool stm32_flash_read_end() {
  mmio_dsb();
  mmio_clear_bits(SCB_CCR, SCB_CCR_BFHFNMIGN);
  mmio_isb();
  const uint32_t errors = (mmio_read32(FLASH_SR1) | mmio_read32(FLASH_SR2)) & FLASH_SR_DBECCERR;
  if (errors == 0) return true;
  mmio_write32(FLASH_CCR1, FLASH_CCR_CLR_DBECCERR);
  mmio_write32(FLASH_CCR2, FLASH_CCR_CLR_DBECCERR);
  return false;
}

bool stm32_flash_ispageerased(uint32_t page) {
  if (page >= STM32_FLASH_NUMPAGES) return false;
  return flash_words_match(stm32_flash_getpageaddr(page), STM32_FLASH_PAGESIZE / 4, nullptr);
}

bool stm32_flash_erasepage(uint32_t page) {
  if (page >= STM32_FLASH_NUMPAGES) return false;
  if (!stm32_flash_wait_idle()) return false;
  if (!stm32_flash_unlock()) return false;
  const bool erased = flash_erase_sector(page);
  stm32_flash_lock();
  return erased && stm32_flash_ispageerased(page);
}

bool stm32_flash_write(uint32_t address, const void* source, uint32_t length) {
  if (address % STM32_FLASH_WORD_SIZE != 0 || length % STM32_FLASH_WORD_SIZE != 0) return false;
  // The whole range lies inside the flash array.
  if (address - FLASH_ARRAY_BASE > FLASH_ARRAY_SIZE ||
      length > FLASH_ARRAY_SIZE - (address - FLASH_ARRAY_BASE)) {
    return false;
  }
  if (!stm32_flash_unlock()) return false;
  const auto* bytes = static_cast<const uint8_t*>(source);
  for (uint32_t done = 0; done < length; done += STM32_FLASH_WORD_SIZE) {
    const uint32_t block = address + done;
    if (flash_block_equals(block, bytes + done)) continue;
    if (!flash_block_blank(block) || !flash_program_block(block, bytes + done)) {
      stm32_flash_lock();
      return false;
    }
  }
  stm32_flash_lock();
  return true;
}

void stm32_flash_keep_unlocked(bool set) {
  if (set) {
    if (flash_keep_unlocked) return;
    // The flag is set only over an unlocked controller; otherwise each operation unlocks itself.
    if (stm32_flash_unlock()) flash_keep_unlocked = true;
  } else {
    if (!flash_keep_unlocked) return;
    flash_keep_unlocked = false;
    stm32_flash_lock();
  }
}

// Locks both banks even when the controller did not become idle in time.
void stm32_flash_lock() {
  if (flash_keep_unlocked) return;
  if ((mmio_read32(FLASH_SR1) & FLASH_SR_QW) != 0) mmio_set_bits(FLASH_CR1, FLASH_CR_FW);
  if ((mmio_read32(FLASH_SR2) & FLASH_SR_QW) != 0) mmio_set_bits(FLASH_CR2, FLASH_CR_FW);
  stm32_flash_wait_idle();
  mmio_set_bits(FLASH_CR1, FLASH_CR_LOCK);
  mmio_set_bits(FLASH_CR2, FLASH_CR_LOCK);
}
