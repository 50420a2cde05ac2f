#include "operations.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>

#include "crc32.h"
#include "failure.h"
#include "util/hex.h"

namespace h7load {
namespace {

using namespace std::chrono_literals;
using util::hex;

// Replies slower than this point at a host-side buffer holding bytes back.
constexpr std::chrono::microseconds late_reply = 4ms;
// The bootloader answers a reboot, pauses 100 ms and then starts a startable image; a sync
// this long after the answer reaches the application, or a new session when none started.
constexpr std::chrono::milliseconds after_reboot = 150ms;

// The image without its trailing erased words: erased flash already holds them, and the
// board's CRC counts unprogrammed bytes as 0xFF.
std::span<const uint8_t> payload(const Image& image) {
  const auto& b = image.bytes;
  auto last = std::find_if(b.rbegin(), b.rend(), [](uint8_t c) { return c != 0xFF; });
  size_t length = size_t(b.rend() - last);
  return std::span(b).first((length + 3) & ~size_t{3});
}

void check_fits(const Session& session, const Image& image) {
  if (image.bytes.size() > session.area_size()) {
    throw Failure(ErrorCode::bad_image,
                  session.port() + ": the image is " + std::to_string(image.bytes.size()) +
                      " bytes; the board's firmware area holds " +
                      std::to_string(session.area_size()),
                  "build a smaller image or check that this is the right board");
  }
}

const std::string programming_state =
    "nothing startable was written (the first 32 bytes are written only at the reboot); the board "
    "stays in the bootloader: run flash again";
const std::string erase_over_state = "the area may be partly erased; " + programming_state;
const std::string erasing_state =
    "the area may be partly erased; an erase cut short goes on on the board for up to about 15 s "
    "(--wait 20 waits for it); " +
    programming_state;

// Runs `work`; a failure in it also says what the board holds, as `state` has it by then.
template <class Work>
void with_state(const std::string& state, Work work) {
  try {
    work();
  } catch (const Failure& f) {
    throw f.reworded(std::string(f.what()) + "; " + state);
  }
}

// Runs `work`, a part of an upload; after a failure or a stop in it, waits until the board answers
// again (up to the erase limit), so that the next run finds it ready, and says what the board
// holds: `answering` when it answered, else `silent`.
template <class Work>
void with_recovery(Session& s, const std::string& answering, const std::string& silent, Work work) {
  try {
    work();
  } catch (const Failure& f) {
    const auto limit = s.limits().erase;
    const bool back =
        s.client().await_board(limit, [&s, limit] { s.out().waiting_for_board(limit); });
    throw f.reworded(std::string(f.what()) + "; " + (back ? answering : silent));
  }
}

// The first line of text an application sent, for display; empty when it sent none.
std::string said(std::span<const uint8_t> heard) {
  std::string text;
  for (uint8_t c : heard) {
    if (c == '\r' || c == '\n') {
      if (!text.empty()) break;
    } else if (c >= 0x20 && c < 0x7F) {
      text += char(c);
    } else {
      return {};
    }
  }
  return text;
}

// The reboot's failed pair: the board started nothing and goes on serving the session.
Failure not_verified(const std::string& port) {
  return Failure(ErrorCode::failed,
                 port +
                     ": the board answered the reboot with 12 11 (failed): it does not hold the "
                     "update as verified (no checksum answered ok since the last program command "
                     "or since a sync), or writing the image's first 32 bytes failed; nothing was "
                     "started and the board stays in the bootloader",
                 "run flash again");
}

// Whether the board started anything after the reboot's answer is not known once the line is
// gone: the board may have lost power or been cut off before.
Failure line_went_away(const std::string& port) {
  return Failure(ErrorCode::line_gone,
                 port +
                     ": unknown: the line went away after the reboot's answer, before the start "
                     "could be confirmed",
                 "check the board's power and connection; h7load info answers when the board is "
                 "still in the bootloader");
}

// Erases the area; when the board reports the erase failed, erases every sector once more.
void erase_area(Session& s) {
  Report& out = s.out();
  auto waiting = [&out] { out.update(0); };
  out.start(Phase::erase, 0);
  try {
    s.client().erase(false, waiting);
  } catch (const Failure& f) {
    if (f.exit() != Exit::board) throw;
    out.erase_failed(f.what());
    out.start(Phase::erase, 0);
    s.client().erase(true, waiting);
  }
  out.finish();
}

// The board's CRC of the whole area, shown as `phase`.
uint32_t board_crc(Session& s, Phase phase) {
  Report& out = s.out();
  out.start(phase, 0);
  uint32_t crc = s.client().checksum([&out] { out.update(0); });
  out.finish();
  return crc;
}

ChipIdentity chip_identity(Client& c) {
  uint32_t id = c.chip_id();
  std::string text = c.chip_text();
  return {id, text, {c.serial_word(0), c.serial_word(4), c.serial_word(8)}};
}

const std::string line_hint =
    "flash again; if it keeps failing, check the line (wiring, rate) and the board's flash";

}  // namespace

bool board_can_run_at(uint32_t baud) {
  if (baud < 9600) return false;
  uint64_t divisor = (100'000'000ull + baud / 2) / baud;
  return divisor >= 16;
}

Session::Session(std::unique_ptr<Port> port, const Settings& settings, Report& out)
    : port_(std::move(port)),
      limits_([&settings] {
        Limits l = Limits{}.scaled(settings.timeout_s);
        l.sync_wait = std::chrono::milliseconds(int64_t(settings.wait_s * 1000));
        return l;
      }()),
      client_(*port_, limits_),
      out_(out) {
  if (!settings.enter.empty()) {
    port_->write(settings.enter);
    out_.asked_for_bootloader(settings.enter.size());
  }
  auto round_trip = establish(settings.board_type);
  if (round_trip > late_reply) {
    if (std::string advice = port_->latency_advice(); !advice.empty()) {
      out_.late_replies(round_trip, advice);
    }
  }
  if (settings.fast_baud && *settings.fast_baud != settings.baud)
    switch_baud(settings.baud, *settings.fast_baud);
}

namespace {

// Revisions and board types are small numbers; a word with its upper half set came through a
// line that corrupts bytes rather than from another bootloader or board.
bool looks_like_noise(uint32_t value) {
  return value > 0xFFFF;
}

const std::string noise_hint =
    "the value looks like line noise: check --baud (the bootloader starts at 2000000), the "
    "wiring and the ground, and that nothing else drives the line; then run again";

}  // namespace

std::chrono::microseconds Session::establish(uint32_t expected_board_type) {
  for (int round = 1;; ++round) {
    auto round_trip = client_.sync();
    try {
      identify(expected_board_type);
      return round_trip;
    } catch (const Failure& f) {
      // Bytes that are no answer to the identification: the late answer of a command an
      // earlier host sent (an erase still running when it was killed) was taken for the sync's.
      // The sync drops what a settled line brings and finds the line in step again.
      // (A line shared with another reader garbles replies too, and is reported as such.)
      if (round == establish_rounds || f.exit() != Exit::board ||
          client_.last_answer() != Client::Answer::garbled)
        throw;
      out_.out_of_step(f.what());
      client_.settle();
    }
  }
}

void Session::identify(uint32_t expected_board_type) {
  uint32_t revision = client_.device_info(wire::info_protocol);
  if (revision != protocol_revision) {
    throw Failure(
        ErrorCode::wrong_board,
        port() + ": the bootloader speaks protocol revision " + std::to_string(revision) +
            "; h7load speaks " + std::to_string(protocol_revision),
        looks_like_noise(revision) ? noise_hint : "use an h7load that matches this bootloader");
  }
  uint32_t type = client_.device_info(wire::info_board_type);
  if (type != expected_board_type) {
    throw Failure(ErrorCode::wrong_board,
                  port() + ": the board is of type " + std::to_string(type) + ", not " +
                      std::to_string(expected_board_type),
                  looks_like_noise(type)
                      ? noise_hint
                      : "check the port; if the image is meant for this board, give --board-type " +
                            std::to_string(type));
  }
  area_size_ = client_.device_info(wire::info_area_size);
  if (area_size_ == 0 || area_size_ > area_limit || area_size_ % 4 != 0) {
    throw Failure(ErrorCode::wrong_board,
                  port() + ": the board reports a firmware area of " + hex(area_size_, 0) +
                      " bytes, which does not fit " + hex(app_base, 0) + ".." +
                      hex(app_base + area_limit - 1, 0),
                  "check the bootloader on this board");
  }
  chip_ = chip_identity(client_);
  out_.identified(chip_);
}

void Session::switch_baud(uint32_t from, uint32_t to) {
  // Make sure this end can run at the new rate before the board moves to it.
  port_->set_baud(to);
  port_->set_baud(from);
  client_.set_baud(to);
  // The board answers at the old rate and moves 5 ms later.
  port_->pause(10ms);
  port_->set_baud(to);
  try {
    Limits quick = limits_;
    quick.sync_attempts = 2;
    Client(*port_, quick).sync();
    out_.fast_rate(to);
  } catch (const Failure&) {
    out_.no_fast_rate(to, from);
    port_->set_baud(from);
    client_.sync();
  }
}

void run_info(Session& s) {
  Client& c = s.client();
  BoardInfo info{};
  info.protocol_revision = protocol_revision;
  info.board_type = c.device_info(wire::info_board_type);
  info.board_revision = c.device_info(wire::info_board_rev);
  info.area_size = s.area_size();
  info.external_flash_size = c.device_info(wire::info_ext_flash);
  info.chip = s.chip();
  info.vector_words = c.vector_words();
  s.out().info(info);
}

namespace {

// The phases of a flash, in order; each failure also says what the board holds by then.
class FlashRun {
 public:
  FlashRun(Session& s, const FlashRequest& request)
      : s_(s),
        request_(request),
        program_(payload(request.image)),
        expected_(area_crc(request.image.bytes, s.area_size())),
        startable_(start_problems(request.image).empty()) {}

  void run() {
    auto started = std::chrono::steady_clock::now();
    Report& out = s_.out();
    out.image(request_.image, expected_);
    Flashed result{};
    result.file = request_.image.file;
    result.format = request_.image.format;
    result.crc = expected_;
    result.verify = request_.verify;
    result.rebooted = request_.reboot;
    result.chip = s_.chip();

    with_state("nothing was written; the board is in the bootloader with its image as before",
               [&] { result.up_to_date = !request_.force && up_to_date(); });
    if (result.up_to_date) {
      out.up_to_date(expected_);
    } else {
      with_recovery(s_, erase_over_state, erasing_state, [&] { erase_area(s_); });
      with_recovery(s_, programming_state, programming_state, [&] {
        program();
        check();
        read_back();
      });
      result.bytes = program_.size();
    }
    if (request_.reboot) {
      with_state(result.up_to_date
                     ? "the board is in the bootloader with the image already flashed"
                     : "the image may be incomplete: the board stays in the bootloader or "
                       "returns to it; run flash again",
                 [&] { reboot(result); });
      confirm(result);
    }
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    out.flashed(result);
  }

 private:
  bool holds_image() { return board_crc(s_, Phase::checksum) == expected_; }

  // Whether the board already holds the image. A board that cannot read its whole area (a flash
  // word torn by a power cut: the checksum answers failed) does not, and the update erases it.
  bool up_to_date() {
    try {
      return holds_image();
    } catch (const Failure& f) {
      if (f.exit() != Exit::board) throw;
      s_.out().finish();
      return false;
    }
  }

  void program() {
    Report& out = s_.out();
    out.start(Phase::program, program_.size());
    s_.client().program(program_, request_.window, [&out](size_t done) { out.update(done); });
    out.finish();
  }

  // The checksum also writes out the data still gathered on the board, and the bootloader
  // writes the first 32 bytes at the reboot only after it: it is sent before every reboot.
  void check() {
    bool verifying = request_.verify != Verify::none;
    uint32_t board = board_crc(s_, verifying ? Phase::verify : Phase::checksum);
    if (verifying && board != expected_) {
      throw Failure(ErrorCode::did_not_verify,
                    s_.port() + ": did not verify: the board's CRC is " + hex(board) +
                        ", the image's " + hex(expected_) + "; the board was not rebooted",
                    line_hint);
    }
  }

  // Offsets 0..31 stay erased until the reboot writes them; the CRC above covers them.
  void read_back() {
    if (request_.verify != Verify::readback || program_.size() <= 32) return;
    Report& out = s_.out();
    out.start(Phase::readback, program_.size() - 32);
    auto data = s_.client().read(
        32, uint32_t(program_.size() - 32), request_.window,
        [&out](size_t at) { out.update(at - std::min<size_t>(at, 32)); },
        [&out](const std::string& what) { out.resynced(what); });
    out.finish();
    auto [mine, theirs] = std::mismatch(program_.begin() + 32, program_.end(), data.begin());
    if (mine != program_.end()) {
      throw Failure(ErrorCode::did_not_verify,
                    s_.port() + ": did not verify: the flash differs from the image at offset " +
                        hex(size_t(mine - program_.begin()), 0) + "; the board was not rebooted",
                    line_hint)
          .at(uint32_t(mine - program_.begin()));
    }
  }

  void reboot(Flashed& result) {
    Client& c = s_.client();
    // The failed pair: the board did not take the checksum for a verification (a byte reached it
    // before the checksum's answer had left) or could not write the first 32 bytes. Checking once
    // more verifies the update again.
    if (!c.reboot() && !(holds_image() && c.reboot())) throw not_verified(s_.port());
    auto seen = c.after_reboot(after_reboot);
    if (seen.bootloader && startable_) {
      // The reboot may not have arrived as sent (a no-op byte gets the same ok pair), and the
      // sync that found the bootloader ended the verified update: verify again, reboot once
      // more.
      s_.out().bootloader_after_reboot();
      if (holds_image()) {
        if (!c.reboot()) throw not_verified(s_.port());
        seen = c.after_reboot(after_reboot);
      }
    }
    if (seen.line_gone) throw line_went_away(s_.port());
    result.started = !seen.bootloader;
    result.application_says = said(seen.heard);
  }

  void confirm(const Flashed& result) {
    if (!result.started && startable_) {
      throw Failure(ErrorCode::not_started,
                    s_.port() +
                        ": the board did not start the image: the bootloader still answers "
                        "after the reboot",
                    "the image may return to the bootloader at once (a fault, a watchdog reset, "
                    "a boot-flag request); check it on the board");
    }
    if (!result.started) s_.out().not_started();
    if (!result.application_says.empty()) s_.out().application_says(result.application_says);
  }

  Session& s_;
  const FlashRequest& request_;
  std::span<const uint8_t> program_;
  uint32_t expected_;
  bool startable_;
};

}  // namespace

void run_flash(Session& s, const FlashRequest& request) {
  check_fits(s, request.image);
  FlashRun(s, request).run();
}

void run_verify(Session& s, const Image& image) {
  check_fits(s, image);
  Verified v{image.file, image.format, area_crc(image.bytes, s.area_size()),
             board_crc(s, Phase::verify)};
  if (v.board_crc != v.crc) {
    throw Failure(ErrorCode::did_not_verify,
                  s.port() + ": differs from the image: the board's CRC is " + hex(v.board_crc) +
                      ", the image's " + hex(v.crc),
                  "flash the image with 'h7load flash'", verify_fields(v));
  }
  s.out().verified(v);
}

void run_read(Session& s, const std::filesystem::path& file, uint32_t offset,
              std::optional<uint32_t> length) {
  uint32_t area = s.area_size();
  if (offset >= area || (length && *length > area - offset)) {
    throw Failure(ErrorCode::bad_argument,
                  s.port() + ": " + hex(offset, 0) + " + " + hex(length.value_or(0), 0) +
                      " lies outside the firmware area of " + hex(area, 0) + " bytes",
                  "give --offset and --length inside the area");
  }
  uint32_t n = length.value_or(area - offset);
  // The board reads whole words; read the words that cover the range and cut it out. It reads
  // from offset 0 only: the bytes before the range are read and dropped, a phase of their own.
  uint32_t first = offset & ~3u, end = std::min<uint32_t>((offset + n + 3) & ~3u, area);
  Report& out = s.out();
  bool skipping = first > 0;
  out.start(skipping ? Phase::skip : Phase::read, skipping ? first : end - first);
  auto progress = [&](size_t at) {
    if (skipping && at >= first) {
      out.update(first);
      out.finish();
      skipping = false;
      out.start(Phase::read, end - first);
    }
    out.update(skipping ? at : at - first);
  };
  auto data = s.client().read(first, end - first, max_window, progress,
                              [&out](const std::string& what) { out.resynced(what); });
  out.finish();
  const char* bytes = reinterpret_cast<const char*>(data.data()) + (offset - first);
  if (file == "-") {
    std::cout.write(bytes, n).flush();
  } else {
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f.write(bytes, n);
    f.close();
    if (!f)
      throw Failure(ErrorCode::bad_argument,
                    file.string() + ": cannot write: " + std::strerror(errno),
                    "check the path and the free space");
  }
  out.read({offset, n, crc32_update(0, std::span(data).subspan(offset - first, n)), file.string()});
}

void check_can_write(const std::filesystem::path& file) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
  std::string why;
  auto status = fs::status(file, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    why =
        ec == std::errc::too_many_symbolic_link_levels ? "a loop of symbolic links" : ec.message();
  else if (fs::is_directory(status))
    why = "is a directory";
  // A FIFO or socket would hold the read's data back until a reader comes, or for good.
  else if (fs::is_fifo(status) || fs::is_socket(status) || fs::is_block_file(status))
    why = "is not a regular file or a terminal";
  else if (fs::exists(status) ? ::access(file.c_str(), W_OK) != 0
                              : ::access(dir.c_str(), W_OK | X_OK) != 0)
    why = std::strerror(errno);
  if (!why.empty())
    throw Failure(ErrorCode::bad_argument, file.string() + ": cannot write: " + why,
                  "give a file in a directory you can write to, or - for standard output");
}

void run_erase(Session& s) {
  with_recovery(
      s, "the area may be partly erased, and the board stays in the bootloader: run erase again",
      "the area may be partly erased; an erase cut short goes on on the board for up to "
      "about 15 s, and the board stays in the bootloader: run erase again",
      [&s] { erase_area(s); });
  s.out().erased();
}

void run_reboot(Session& s) {
  if (!s.client().reboot()) throw not_verified(s.port());
  auto seen = s.client().after_reboot(after_reboot);
  if (seen.line_gone) throw line_went_away(s.port());
  Rebooted r{!seen.bootloader, said(seen.heard)};
  if (!r.application_says.empty()) s.out().application_says(r.application_says);
  s.out().rebooted(r);
}

}  // namespace h7load
