// The flash commands: erase, program, read back, checksum and reboot. They address the firmware
// area by byte offsets from APP_BASE and reach flash only through the application flash area.
// The image's first 32 bytes are held in RAM and written last, by a reboot that follows a
// checksum the host has seen (update_state::verified), so an interrupted, partly lost or
// unverified update never leaves a startable image.
#include <cstring>

#include "bootloader/bl_protocol.h"
#include "bootloader/bl_session.h"
#include "bootloader/board_info.h"
#include "bootloader/crc.h"
#include "bootloader/support.h"
#include "kit/kernel.h"

namespace {

constexpr uint32_t ERASED_WORD = 0xFFFFFFFF;
constexpr uint32_t FLASH_BUFFER_WORDS = 64;
constexpr sysinterval_t REBOOT_PAUSE = 100000;  // 100 ms for the ok pair to leave

// The data of one program command, handed on to the flash area as 32-bit words.
uint32_t flash_buffer[FLASH_BUFFER_WORDS];
static_assert(board_info.fw_size % sizeof(flash_buffer) == 0, "the checksum reads whole runs");

bool nothing_held(const bl_session& s) {
  return s.held_words[0] == ERASED_WORD;
}

void drop_held_words(bl_session& s) {
  memset(s.held_words, 0xFF, sizeof(s.held_words));
}

// After program data has been lost the image in flash is incomplete: dropping the held-back
// words keeps its first flash word erased, so it can never be started, and refusing further
// program commands keeps a host from building on the gap. Only a new erase and program pass
// makes a complete image.
void lose_data(bl_session& s) {
  drop_held_words(s);
  s.update = update_state::lost;
}

// A program command refused after the gate leaves the framing in doubt: its unread data, or
// the next command taken as its data, is read as command bytes, and a reboot among them must not
// turn the partial image into a startable one.
void refuse_program(bl_session& s) {
  lose_data(s);
  invalid_reply(s);
}

}  // namespace

// Program data read as commands starts with a byte out of step: the length byte of a program
// command whose command byte was lost, or the changed command byte itself. Losing the data there
// keeps a checksum and a reboot further on in that data from finishing the partial image.
void update_out_of_step(bl_session& s) {
  if (s.update == update_state::receiving) {
    lose_data(s);
  }
}

// CMD_ERASE leaves blank sectors alone; CMD_ERASE_ALL (force) erases every sector.
void cmd_erase(bl_session& s, bool force) {
  if (!host_established(s)) {
    invalid_reply(s);
    return;
  }
  if (!wait_for_eoc(2)) {
    invalid_reply(s);
    return;
  }
  flash_set_keep_unlocked(true);
  led_set(LED_OFF);

  // Whatever the outcome, only a reboot ends the call from here on. Data of an earlier image
  // that is still pending or held back would otherwise land in the freshly erased area.
  s.erase_begun = true;
  s.live_timeout = 0;
  flash_write_discard();
  drop_held_words(s);
  s.update = update_state::none;

  for (uint32_t n = 0; flash_func_sector_size(n) != 0; n++) {
    if (!flash_func_erase_sector(n, force)) {
      failed_reply();
      return;
    }
  }

  led_set(LED_ON);

  flash_func_read_begin();
  for (s.program_offset = 0; s.program_offset < board_info.fw_size; s.program_offset += 4) {
    if (flash_func_read_word(s.program_offset) != ERASED_WORD) break;
  }
  if (!flash_func_read_end() || s.program_offset < board_info.fw_size) {
    failed_reply();
    return;
  }

  s.program_offset = 0;
  led_set(LED_BLINK);
  good_reply(s);
}

void cmd_program(bl_session& s) {
  if (!host_established(s)) {
    invalid_reply(s);
    return;
  }
  led_set(LED_OFF);

  int len = cin(50);
  if (len < 0) {
    refuse_program(s);
    return;
  }
  uint32_t n = static_cast<uint32_t>(len);
  if (n % 4 != 0) {
    refuse_program(s);
    return;
  }
  // Before an erase has succeeded program_offset is the area's end, so only length 0 passes.
  if (s.program_offset + n > board_info.fw_size) {
    refuse_program(s);
    return;
  }

  // The data straight from the serial layer into flash_buffer, in one read whose every gap has
  // the limit of a data byte.
  uint8_t* data = reinterpret_cast<uint8_t*>(flash_buffer);
  if (n > 0 && !cin_bytes(data, static_cast<uint8_t>(n), 1000)) {
    refuse_program(s);
    return;
  }
  if (!wait_for_eoc(200)) {
    refuse_program(s);
    return;
  }
  // Read whole, so that the line stays in step, and refused.
  if (s.update == update_state::lost) {
    invalid_reply(s);
    return;
  }

  // The part below offset 32 goes to RAM; the first flash word is written as erased bytes,
  // which leaves it blank for the reboot command to program.
  if (s.program_offset < HELD_BYTES) {
    uint32_t k = HELD_BYTES - s.program_offset;
    if (k > n) {
      k = n;
    }
    memcpy(reinterpret_cast<uint8_t*>(s.held_words) + s.program_offset, data, k);
    memset(data, 0xFF, k);
  }

  if (!flash_write_buffer(s.program_offset, flash_buffer, static_cast<uint8_t>(n / 4))) {
    lose_data(s);
    failed_reply();
    return;
  }
  s.program_offset += n;
  s.update = update_state::receiving;
  good_reply(s);
}

// Reads flash itself: held-back bytes and words still being gathered read as erased. Flash that
// cannot be read (broken ECC) fails the command before any data is sent, and the image is lost.
void cmd_read_back(bl_session& s) {
  int len = cin(50);
  if (len < 0) {
    invalid_reply(s);
    return;
  }
  uint32_t n = static_cast<uint32_t>(len);
  if (n % 4 != 0) {
    invalid_reply(s);
    return;
  }
  if (s.read_offset + n > board_info.fw_size) {
    invalid_reply(s);
    return;
  }
  if (!wait_for_eoc(2)) {
    invalid_reply(s);
    return;
  }
  uint32_t* words = flash_buffer;  // free: no program command is under way
  if (!flash_func_read_words(s.read_offset, words, n / 4)) {
    lose_data(s);
    failed_reply();
    return;
  }
  for (uint32_t i = 0; i < n / 4; i++) {
    send_word(s, words[i]);
    s.read_offset += 4;
  }
  good_reply(s);
}

// The CRC of the whole area as it will stand after the reboot command: pending data written
// out, the held-back words in place of the first flash word. Flash that cannot be read (broken
// ECC) fails the command, and the image is lost.
void cmd_checksum(bl_session& s) {
  if (!wait_for_eoc(2)) {
    invalid_reply(s);
    return;
  }
  if (!flash_write_flush()) {
    lose_data(s);
    invalid_reply(s);
    return;
  }
  // A run of words at a time, read fault-masked into flash_buffer (free: the flush above has
  // handed on every program command's data), so that the CRC runs over whole runs.
  uint32_t crc = 0;
  for (uint32_t offset = 0; offset < board_info.fw_size; offset += sizeof(flash_buffer)) {
    if (!flash_func_read_words(offset, flash_buffer, FLASH_BUFFER_WORDS)) {
      lose_data(s);
      failed_reply();
      return;
    }
    if (offset == 0 && !nothing_held(s)) {
      memcpy(flash_buffer, s.held_words, HELD_BYTES);
    }
    crc = crc32_small(crc, reinterpret_cast<const uint8_t*>(flash_buffer), sizeof(flash_buffer));
  }
  send_word(s, crc);
  good_reply(s);
  // The host has the CRC of everything sent: once it has compared it, a reboot may finish. A byte
  // that has arrived before the answer has left the UART was sent before the host could compare
  // it (a reboot right behind a command the line made into a checksum): that answer verifies
  // nothing.
  if (s.update == update_state::receiving && cout_drain()) {
    s.update = update_state::verified;
  }
}

// Ends the call after a verified update, the held-back words written last as one full flash word
// (the checksum has written everything else), and in a call without an upload, which leaves the
// start to the installed image. Program commands that no ok checksum has verified (the update
// receiving or lost) get the failed pair and the call goes on: nothing of theirs would start, and
// the host learns it and can verify or erase again. So does a failed write of the held-back words.
bool cmd_reboot(bl_session& s) {
  if (!wait_for_eoc(1000)) {
    invalid_reply(s);
    return false;
  }
  if (s.update == update_state::receiving || s.update == update_state::lost) {
    failed_reply();
    return false;
  }
  if (s.update == update_state::verified && !nothing_held(s)) {
    if (!flash_write_buffer(0, s.held_words, HELD_BYTES / 4)) {
      failed_reply();
      return false;
    }
    drop_held_words(s);
  }
  sync_response();
  chThdSleep(REBOOT_PAUSE);
  return true;
}
