// What the command loop shares with its handlers: the wire constants, the state of one call of
// bootloader(), the reply steps and the handlers themselves.
#pragma once

#include <cstdint>

// Framing and reply bytes
constexpr uint8_t EOC = 0x20;
constexpr uint8_t REPLY_OK = 0x10;
constexpr uint8_t REPLY_FAILED = 0x11;
constexpr uint8_t REPLY_IN_SYNC = 0x12;
constexpr uint8_t REPLY_INVALID = 0x13;

// Command bytes
constexpr uint8_t CMD_SYNC = 0x21;
constexpr uint8_t CMD_DEVICE_INFO = 0x22;
constexpr uint8_t CMD_ERASE = 0x23;
constexpr uint8_t CMD_PROGRAM = 0x27;
constexpr uint8_t CMD_READ_BACK = 0x28;
constexpr uint8_t CMD_CHECKSUM = 0x29;
constexpr uint8_t CMD_OTP_WORD = 0x2A;
constexpr uint8_t CMD_SERIAL_WORD = 0x2B;
constexpr uint8_t CMD_CHIP_ID = 0x2C;
constexpr uint8_t CMD_CHIP_TEXT = 0x2E;
constexpr uint8_t CMD_REBOOT = 0x30;
constexpr uint8_t CMD_NOOP = 0x31;
constexpr uint8_t CMD_SET_BAUD = 0x33;
constexpr uint8_t CMD_REFUSED = 0x34;
constexpr uint8_t CMD_NOOP_ALT = 0x35;
constexpr uint8_t CMD_OTP_WORD_ALT = 0x37;
constexpr uint8_t CMD_ERASE_ALL = 0x40;

// Device information parameters
constexpr uint8_t INFO_PROTOCOL_REV = 1;
constexpr uint8_t INFO_BOARD_TYPE = 2;
constexpr uint8_t INFO_BOARD_REV = 3;
constexpr uint8_t INFO_FW_AREA_SIZE = 4;
constexpr uint8_t INFO_VECTOR_WORDS = 5;
constexpr uint8_t INFO_EXT_FLASH_SIZE = 6;
// The host is established once it has synced and asked parameters 1, 2 and 4.
constexpr uint8_t INFO_REQUIRED_MASK = 0x0B;

constexpr uint32_t BL_PROTOCOL_REV = 5;

// Bytes of the image kept in RAM and written last.
constexpr uint32_t HELD_BYTES = 32;

// How far the image sent in this call has come. The held-back words reach flash only from
// verified: an update the host has checked whole.
enum class update_state : uint8_t {
  none,       // no program command since the call began or since the last erase
  receiving,  // program commands taken since the last checksum, or a sync since it
  verified,   // the checksum answered ok after the last program command, and no sync since
  lost,       // program data lost, or bytes out of step while receiving, since the last erase;
              // programs are refused until the next
};

// State of one call of bootloader(); every call starts afresh.
struct bl_session {
  uint32_t timeout;       // the argument, ms; 0 = none
  uint32_t live_timeout;  // the timeout in force; 0 = none
  bool synced;
  uint8_t info_asked;  // bit p - 1 set once parameter p has been answered
  bool erase_begun;
  uint32_t program_offset;  // next byte to program, from APP_BASE
  uint32_t read_offset;     // next word to read back, from APP_BASE
  uint32_t held_words[HELD_BYTES / 4];
  update_state update;
  uint8_t scratch[20];  // a value being sent, or the chip text
};

bool host_established(const bl_session& s);

// Reply steps
void good_reply(bl_session& s);
void failed_reply();
void invalid_reply(bl_session& s);

// True only when a byte arrives within timeout_ms and it is EOC; the byte is consumed anyway.
bool wait_for_eoc(uint32_t timeout_ms);
void sync_response();
// Stores w as 4 bytes, least significant first: the byte order of every value on the wire.
void put_word(uint8_t* dst, uint32_t w);
// Sends w as 4 bytes, least significant first, through the reply scratch.
void send_word(bl_session& s, uint32_t w);

// Chip identification handlers
void cmd_otp_word(bl_session& s);
void cmd_serial_word(bl_session& s);
void cmd_chip_id(bl_session& s);
void cmd_chip_text(bl_session& s);

// A byte out of step (one that is no command, or a refused command) while an image is being
// received means bytes were lost on the line: its data counts as lost.
void update_out_of_step(bl_session& s);

// Flash handlers
void cmd_erase(bl_session& s, bool force);
void cmd_program(bl_session& s);
void cmd_read_back(bl_session& s);
void cmd_checksum(bl_session& s);
// True when the reboot succeeded and the call of bootloader() is to end.
bool cmd_reboot(bl_session& s);

// Arms the 1 ms tick; called once per run.
void systick_init();
