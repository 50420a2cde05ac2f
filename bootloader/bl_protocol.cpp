// The command loop: entry of a call, the idle wait with its timeout test, dispatch, framing, the
// reply steps and the commands that concern the session itself (sync, device information, baud
// rate, no-op and refusal).
#include "bootloader/bl_protocol.h"

#include <cstring>

#include "bootloader/bl_session.h"
#include "bootloader/board_info.h"
#include "bootloader/support.h"
#include "kit/kernel.h"

namespace {

constexpr uint32_t TIMER_TIMEOUT = 0;
constexpr uint8_t INFO_PARAM_COUNT = 6;
// The image words that device information parameter 5 reports, from APP_BASE.
constexpr uint32_t VECTOR_WORDS_OFFSET = 28;
constexpr uint32_t VECTOR_WORDS = 4;
constexpr uint32_t ERASED_WORD = 0xFFFFFFFF;
constexpr sysinterval_t SET_BAUD_PAUSE = 5000;  // 5 ms for the ok pair to leave at the old rate

// Set once the tick has been armed: it is armed once per run.
bool done_timer_init;

void cmd_sync(bl_session& s) {
  if (!wait_for_eoc(2)) {
    invalid_reply(s);
    return;
  }
  s.synced = true;
  // A host that syncs again may be a new one, or one that lost track of the line (the answer it
  // could not match may have been a checksum the line made of another command): the update is
  // received again, as after a program command, and only a new checksum verifies it.
  if (s.update == update_state::verified) {
    s.update = update_state::receiving;
  }
  good_reply(s);
}

void cmd_device_info(bl_session& s) {
  int p = cin(1000);
  if (p < 0) {
    invalid_reply(s);
    return;
  }
  if (!wait_for_eoc(2)) {
    invalid_reply(s);
    return;
  }
  s.read_offset = 0;
  if (p < INFO_PROTOCOL_REV || p > INFO_PARAM_COUNT) {
    invalid_reply(s);
    return;
  }
  switch (p) {
    case INFO_PROTOCOL_REV:
      send_word(s, BL_PROTOCOL_REV);
      break;
    case INFO_BOARD_TYPE:
      send_word(s, board_info.board_type);
      break;
    case INFO_BOARD_REV:
      send_word(s, board_info.board_rev);
      break;
    case INFO_FW_AREA_SIZE:
      send_word(s, board_info.fw_size);
      break;
    case INFO_VECTOR_WORDS:
      // From flash itself, never from the held-back words; a word that cannot be read (broken
      // ECC) reads as erased, as no image is there.
      for (uint32_t i = 0; i < VECTOR_WORDS; i++) {
        uint32_t w;
        if (!flash_func_read_words(VECTOR_WORDS_OFFSET + 4 * i, &w, 1)) w = ERASED_WORD;
        send_word(s, w);
      }
      break;
    case INFO_EXT_FLASH_SIZE:
      send_word(s, board_info.extf_size);
      break;
  }
  s.info_asked = static_cast<uint8_t>(s.info_asked | (1u << (p - 1)));
  // Tested after the bit is set, so the request that completes the established state also
  // cancels the timeout.
  good_reply(s);
}

// Ends without a second reply pair: the ok pair goes out at the old rate, then the port moves.
void cmd_set_baud(bl_session& s) {
  if (!host_established(s)) {
    invalid_reply(s);
    return;
  }
  uint32_t w = 0;
  if (cin_word(&w, 100) != 0) {
    invalid_reply(s);
    return;
  }
  if (!wait_for_eoc(2)) {
    invalid_reply(s);
    return;
  }
  sync_response();
  chThdSleep(SET_BAUD_PAUSE);
  port_setbaud(w);
  s.live_timeout = 0;
  lock_bl_port();
}

void cmd_noop(bl_session& s) {
  good_reply(s);
}

void cmd_refused(bl_session& s) {
  invalid_reply(s);
}

// Runs the handler for c; true when the call of bootloader() is to end. Bytes without a handler
// are ignored, but they put an update being received out of step.
bool dispatch(bl_session& s, int c) {
  switch (c) {
    case CMD_SYNC:
      cmd_sync(s);
      break;
    case CMD_DEVICE_INFO:
      cmd_device_info(s);
      break;
    case CMD_ERASE:
      cmd_erase(s, false);
      break;
    case CMD_ERASE_ALL:
      cmd_erase(s, true);
      break;
    case CMD_PROGRAM:
      cmd_program(s);
      break;
    case CMD_READ_BACK:
      cmd_read_back(s);
      break;
    case CMD_CHECKSUM:
      cmd_checksum(s);
      break;
    case CMD_OTP_WORD:
    case CMD_OTP_WORD_ALT:
      cmd_otp_word(s);
      break;
    case CMD_SERIAL_WORD:
      cmd_serial_word(s);
      break;
    case CMD_CHIP_ID:
      cmd_chip_id(s);
      break;
    case CMD_CHIP_TEXT:
      cmd_chip_text(s);
      break;
    case CMD_REBOOT:
      return cmd_reboot(s);
    case CMD_NOOP:
    case CMD_NOOP_ALT:
      cmd_noop(s);
      break;
    case CMD_SET_BAUD:
      cmd_set_baud(s);
      break;
    case CMD_REFUSED:
      cmd_refused(s);
      break;
    default:
      update_out_of_step(s);
      break;
  }
  return false;
}

}  // namespace

bool host_established(const bl_session& s) {
  return s.synced && (s.info_asked & INFO_REQUIRED_MASK) == INFO_REQUIRED_MASK;
}

void sync_response() {
  const uint8_t pair[] = {REPLY_IN_SYNC, REPLY_OK};
  cout(pair, sizeof(pair));
}

void good_reply(bl_session& s) {
  lock_bl_port();
  if (host_established(s)) {
    s.live_timeout = 0;
  }
  sync_response();
}

void failed_reply() {
  const uint8_t pair[] = {REPLY_IN_SYNC, REPLY_FAILED};
  cout(pair, sizeof(pair));
}

// Puts an update being received out of step. Restores the timeout unless an erase has begun;
// timer[0] is not reloaded, so a timeout whose time has passed ends the call at the next idle
// test.
void invalid_reply(bl_session& s) {
  update_out_of_step(s);
  if (!s.erase_begun) {
    s.live_timeout = s.timeout;
  }
  const uint8_t pair[] = {REPLY_IN_SYNC, REPLY_INVALID};
  cout(pair, sizeof(pair));
}

bool wait_for_eoc(uint32_t timeout_ms) {
  return cin(timeout_ms) == EOC;
}

void put_word(uint8_t* dst, uint32_t w) {
  dst[0] = static_cast<uint8_t>(w);
  dst[1] = static_cast<uint8_t>(w >> 8);
  dst[2] = static_cast<uint8_t>(w >> 16);
  dst[3] = static_cast<uint8_t>(w >> 24);
}

void send_word(bl_session& s, uint32_t w) {
  put_word(s.scratch, w);
  cout(s.scratch, 4);
}

void bootloader(uint32_t timeout) {
  bl_session s;
  s.timeout = timeout;
  s.program_offset = board_info.fw_size;
  memset(s.held_words, 0xFF, sizeof(s.held_words));
  s.update = update_state::none;

  if (!done_timer_init) {
    done_timer_init = true;
    systick_init();
  }

  if (timeout != 0) {
    timer[TIMER_TIMEOUT] = timeout;
  }

  led_set(LED_BLINK);

  s.live_timeout = timeout;
  s.synced = false;
  s.info_asked = 0;
  s.erase_begun = false;
  s.read_offset = 0;

  for (;;) {
    led_off(ACTIVITY_LED);

    // The timeout is tested before every read, and only here, between commands.
    int c;
    do {
      if (s.live_timeout != 0 && timer[TIMER_TIMEOUT] == 0) {
        return;
      }
      c = cin(0);
    } while (c < 0);

    led_on(ACTIVITY_LED);

    if (dispatch(s, c)) {
      return;
    }
  }
}
