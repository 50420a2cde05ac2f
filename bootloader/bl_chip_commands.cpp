// The chip identification commands: one-time-programmable word, unique identifier word, debug
// identity code and chip text. None has a gate and none can fail other than by framing.
#include "bootloader/bl_session.h"
#include "bootloader/support.h"

namespace {

// Reads the argument word and the EOC; false (after the invalid reply) when either is missing.
bool read_word_argument(bl_session& s, uint32_t& w) {
  w = 0;
  if (cin_word(&w, 100) != 0) {
    invalid_reply(s);
    return false;
  }
  if (!wait_for_eoc(2)) {
    invalid_reply(s);
    return false;
  }
  return true;
}

}  // namespace

void cmd_otp_word(bl_session& s) {
  uint32_t w;
  if (!read_word_argument(s, w)) {
    return;
  }
  send_word(s, flash_func_read_otp(w));
  good_reply(s);
}

void cmd_serial_word(bl_session& s) {
  uint32_t w;
  if (!read_word_argument(s, w)) {
    return;
  }
  send_word(s, flash_func_read_sn(w));
  good_reply(s);
}

void cmd_chip_id(bl_session& s) {
  if (!wait_for_eoc(2)) {
    invalid_reply(s);
    return;
  }
  send_word(s, get_mcu_id());
  good_reply(s);
}

// The text goes into the reply scratch, so it is at most 19 bytes long.
void cmd_chip_text(bl_session& s) {
  if (!wait_for_eoc(2)) {
    invalid_reply(s);
    return;
  }
  uint32_t n = get_mcu_desc(sizeof(s.scratch), s.scratch);
  uint8_t length[4];
  put_word(length, n);
  cout(length, sizeof(length));
  cout(s.scratch, n);
  good_reply(s);
}
