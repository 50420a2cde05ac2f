// What the commands on one board report while they work and when they end, as facts: the
// phases' progress, what they came across, and each command's result. How it is shown (text on a
// terminal or in a log, or JSON lines) is the implementation's; no phase formats anything.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "failure.h"
#include "image.h"
#include "util/json.h"
#include "util/names.h"

namespace h7load {

enum class Verify { none, crc, readback };
inline constexpr util::Names<Verify, 3> verify_names{
    {{"crc", Verify::crc}, {"readback", Verify::readback}, {"none", Verify::none}}};

// The parts of a command whose progress is shown, by the names the output gives them.
enum class Phase { checksum, erase, program, verify, readback, skip, read };
inline constexpr util::Names<Phase, 7> phase_names{{{"checksum", Phase::checksum},
                                                    {"erase", Phase::erase},
                                                    {"program", Phase::program},
                                                    {"verify", Phase::verify},
                                                    {"readback", Phase::readback},
                                                    {"skip", Phase::skip},
                                                    {"read", Phase::read}}};

// The chip a board carries.
struct ChipIdentity {
  uint32_t id;
  std::string text;
  std::array<uint32_t, 3> unique_id;
};

struct BoardInfo {
  uint32_t protocol_revision, board_type, board_revision, area_size, external_flash_size;
  ChipIdentity chip;
  std::array<uint32_t, 4> vector_words;
};

struct Flashed {
  std::string file;  // the image's
  ImageFormat format;
  bool up_to_date;  // the board held the image: nothing was written
  size_t bytes;     // written
  uint32_t crc;     // the image's, over the whole area
  Verify verify;    // as asked for
  bool rebooted;    // a reboot was asked for
  bool started;     // and the image runs
  std::string application_says;
  ChipIdentity chip;  // for a production line's records
  double seconds;
};

struct Verified {
  std::string file;  // the image's
  ImageFormat format;
  uint32_t crc, board_crc;
};

struct ReadDone {
  uint32_t offset, bytes;
  uint32_t crc;      // of the bytes read (CRC-32 as the board's checksum computes it)
  std::string file;  // "-": standard output
};

struct Rebooted {
  bool started;
  std::string application_says;
};

class Report {
 public:
  virtual ~Report() = default;

  // A phase of `total` bytes (0: a wait whose length the board does not report), `done` of them
  // so far, and its end.
  virtual void start(Phase phase, uint64_t total) = 0;
  virtual void update(uint64_t done) = 0;
  virtual void finish() = 0;

  // What the session and the commands come across; worded once, here, for every style.
  void late_replies(std::chrono::microseconds sync, const std::string& advice);
  void fast_rate(uint32_t baud);
  void no_fast_rate(uint32_t baud, uint32_t back_to);
  void erase_failed(const std::string& failure);
  void image(const Image& image, uint32_t crc);
  void up_to_date(uint32_t crc);
  void bootloader_after_reboot();
  void not_started();
  void application_says(const std::string& text);
  void resynced(const std::string& failure);
  void asked_for_bootloader(size_t bytes);
  void out_of_step(const std::string& failure);
  void waiting_for_board(std::chrono::milliseconds limit);

  // The board's chip, once read: the results and failures after it carry its identity.
  virtual void identified(const ChipIdentity& chip) = 0;

  // The command's result.
  virtual void info(const BoardInfo& info) = 0;
  virtual void flashed(const Flashed& flashed) = 0;
  virtual void verified(const Verified& verified) = 0;
  virtual void read(const ReadDone& read) = 0;
  virtual void erased() = 0;
  virtual void rebooted(const Rebooted& rebooted) = 0;
  // The command's end in a failure, as its result.
  virtual void failed(const Failure& failure) = 0;

 protected:
  virtual void note(const std::string& text) = 0;
  virtual void warning(const std::string& text) = 0;
};

// The fields of verify's JSON result besides the command, which a mismatch's error carries too.
util::JsonObject verify_fields(const Verified& verified);

}  // namespace h7load
