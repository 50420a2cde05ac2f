// Glue between the protocol and the chip: the serial port layer, the application flash area,
// chip identification and the LED pins.
#pragma once

#include <cstdint>

// Serial port layer
int cin(uint32_t timeout_ms);
int cin_word(uint32_t* wp, uint32_t timeout_ms);
// n bytes (1 to 255) in one read, each gap between arrivals within timeout_ms, as n calls of cin
// would take them; false when one did not arrive in time (those that did are consumed).
bool cin_bytes(uint8_t* data, uint8_t n, uint32_t timeout_ms);
void cout(const uint8_t* data, uint32_t len);
// Waits until every byte sent has left the UART, at most 1 s; true when it has and no byte has
// arrived that waits to be read.
bool cout_drain();
void lock_bl_port();
void init_uarts();
void port_setbaud(uint32_t baud);

// Application flash area: byte offsets from APP_BASE, logical sectors from 0
void flash_init();
// Reads of the area survive flash words with broken ECC (see common/flash.h): between
// flash_func_read_begin() and flash_func_read_end(), which is false when a read met broken ECC,
// flash_func_read_word() gives each word, meaningless for a broken one.
void flash_func_read_begin();
uint32_t flash_func_read_word(uint32_t offset);
bool flash_func_read_end();
// n words from offset into words, as one read run; false when one of them could not be read.
bool flash_func_read_words(uint32_t offset, uint32_t* words, uint32_t n);
bool flash_func_write_words(uint32_t offset, const uint32_t* words, uint8_t n);
uint32_t flash_func_sector_size(uint32_t sector);
bool flash_func_erase_sector(uint32_t sector, bool force);
bool flash_write_buffer(uint32_t offset, const uint32_t* words, uint8_t n);
bool flash_write_flush();
// Drops a partly gathered flash word without writing it.
void flash_write_discard();
void flash_set_keep_unlocked(bool set);

// Chip identification
uint32_t get_mcu_id();
uint32_t get_mcu_desc(uint32_t max_len, uint8_t* buf);
uint32_t flash_func_read_otp(uint32_t idx);
uint32_t flash_func_read_sn(uint32_t offset);

// LEDs
constexpr uint32_t ACTIVITY_LED = 1;
constexpr uint32_t STATUS_LED = 2;
void led_on(uint32_t led);
void led_off(uint32_t led);
void led_toggle(uint32_t led);
