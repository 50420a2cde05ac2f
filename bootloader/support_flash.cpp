// The application flash area: byte offsets from APP_BASE and logical sectors over the pages
// behind the bootloader, with 32-bit words gathered into whole flash words.
#include <cstring>

#include "bootloader/board_info.h"
#include "bootloader/support.h"
#include "common/flash.h"

namespace {

constexpr uint32_t BOOTLOADER_RESERVE = 0x20000;  // the bootloader's own sector
// The flash behind the area, never touched: the last 256 KiB, or more with a smaller area.
constexpr uint32_t END_RESERVE = FLASH_ARRAY_SIZE - BOOTLOADER_RESERVE - board_info.fw_size;
static_assert(board_info.fw_size % FLASH_SECTOR_SIZE == 0 &&
                  board_info.fw_size <= FLASH_ARRAY_SIZE - BOOTLOADER_RESERVE - 0x40000,
              "the area is whole sectors ahead of the last 256 KiB");
constexpr uint8_t FLASH_WORD_WORDS = STM32_FLASH_WORD_SIZE / 4;

uint32_t flash_base_page = 0;
uint16_t num_pages = 0;

struct flash_buffer {
  uint32_t words[FLASH_WORD_WORDS];
  uint32_t offset;
  uint8_t count;
};
flash_buffer fbuf = {};

uint32_t area_size() {
  uint32_t size = 0;
  for (uint32_t sector = 0; flash_func_sector_size(sector) != 0; sector++) {
    size += flash_func_sector_size(sector);
  }
  return size;
}

}  // namespace

void flash_init() {
  num_pages = static_cast<uint16_t>(stm32_flash_getnumpages());

  uint32_t reserved = 0;
  while (flash_base_page < num_pages) {
    reserved += stm32_flash_getpagesize(flash_base_page);
    flash_base_page++;
    if (reserved >= BOOTLOADER_RESERVE) break;
  }

  reserved = 0;
  do {
    reserved += stm32_flash_getpagesize(num_pages - 1);
    num_pages--;
  } while (reserved < END_RESERVE);
}

void flash_func_read_begin() {
  stm32_flash_read_begin();
}

uint32_t flash_func_read_word(uint32_t offset) {
  return stm32_flash_read_word(APP_BASE + offset);
}

bool flash_func_read_end() {
  return stm32_flash_read_end();
}

bool flash_func_read_words(uint32_t offset, uint32_t* words, uint32_t n) {
  flash_func_read_begin();
  for (uint32_t i = 0; i < n; i++) words[i] = flash_func_read_word(offset + 4 * i);
  return flash_func_read_end();
}

// Refuses a range that leaves the area, so the bootloader's sector and the reserved end of the
// flash are never programmed whatever offset is passed.
bool flash_func_write_words(uint32_t offset, const uint32_t* words, uint8_t n) {
  const uint32_t length = 4u * n;
  const uint32_t size = area_size();
  if (offset > size || length > size - offset) return false;
  return stm32_flash_write(APP_BASE + offset, words, length);
}

uint32_t flash_func_sector_size(uint32_t sector) {
  if (sector < static_cast<uint32_t>(num_pages - flash_base_page)) {
    return stm32_flash_getpagesize(flash_base_page + sector);
  }
  return 0;
}

// A sector past the end of the area is refused: it would be the reserved end of the flash, or,
// wrapping, the bootloader's own sector.
bool flash_func_erase_sector(uint32_t sector, bool force) {
  if (flash_func_sector_size(sector) == 0) return false;
  const uint32_t page = flash_base_page + sector;
  if (!force && stm32_flash_ispageerased(page)) return true;
  return stm32_flash_erasepage(page);
}

bool flash_write_buffer(uint32_t offset, const uint32_t* words, uint8_t n) {
  if (fbuf.count > 0 && offset != fbuf.offset + 4u * fbuf.count) {
    if (!flash_write_flush()) return false;
  }
  while (n > 0) {
    if (fbuf.count == 0) {
      fbuf.offset = offset;
      std::memset(fbuf.words, 0xFF, sizeof fbuf.words);
    }
    const uint8_t k =
        static_cast<uint8_t>(FLASH_WORD_WORDS - fbuf.count < n ? FLASH_WORD_WORDS - fbuf.count : n);
    std::memcpy(&fbuf.words[fbuf.count], words, 4u * k);
    fbuf.count += k;
    n -= k;
    offset += 4u * k;
    words += k;
    if (fbuf.count == FLASH_WORD_WORDS) {
      if (!flash_write_flush()) return false;
    }
  }
  return true;
}

bool flash_write_flush() {
  if (fbuf.count == 0) return true;
  fbuf.count = 0;
  return flash_func_write_words(fbuf.offset, fbuf.words, FLASH_WORD_WORDS);
}

void flash_write_discard() {
  fbuf.count = 0;
}

void flash_set_keep_unlocked(bool set) {
  stm32_flash_keep_unlocked(set);
}
