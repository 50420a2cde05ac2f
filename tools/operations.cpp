#include "operations.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <thread>

#include "crc32.h"
#include "failure.h"

namespace h7load {
namespace {

using namespace std::chrono_literals;

std::string hex(uint64_t v, int digits = 0) {
  std::ostringstream s;
  s << "0x" << std::hex << std::uppercase << std::setfill('0') << std::setw(digits) << v;
  return s.str();
}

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
    throw Failure(Exit::usage,
                  session.port() + ": the image is " + std::to_string(image.bytes.size()) +
                      " bytes; the board's firmware area holds " +
                      std::to_string(session.area_size()),
                  "build a smaller image or check that this is the right board");
  }
}

const std::string programming_state =
    "nothing startable was written (the first 32 bytes are written only at the reboot); the board "
    "stays in the bootloader: run flash again";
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
    throw Failure(f.exit(), std::string(f.what()) + "; " + state, f.hint(), f.details());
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

// Erases the area; when the board reports the erase failed, erases every sector once more.
void erase_area(Session& s) {
  BoardOutput& out = s.out();
  auto waiting = [&out] { out.update(0); };
  out.start("erase", 0);
  try {
    s.client().erase(false, waiting);
  } catch (const Failure& f) {
    if (f.exit() != Exit::board) throw;
    out.warning(std::string(f.what()) + "; trying erase all");
    out.start("erase", 0);
    s.client().erase(true, waiting);
  }
  out.finish();
}

}  // namespace

bool board_can_run_at(uint32_t baud) {
  if (baud < 9600) return false;
  uint64_t divisor = (100'000'000ull + baud / 2) / baud;
  return divisor >= 16;
}

Session::Session(std::unique_ptr<Port> port, const Settings& settings, BoardOutput& out)
    : port_(std::move(port)),
      limits_([&settings] {
        Limits l = Limits{}.scaled(settings.timeout_s);
        l.sync_wait = std::chrono::milliseconds(int64_t(settings.wait_s * 1000));
        return l;
      }()),
      client_(*port_, limits_),
      out_(out) {
  auto round_trip = client_.sync();
  if (round_trip > late_reply) {
    if (std::string advice = port_->latency_advice(); !advice.empty()) {
      out_.warning("replies come late (" + std::to_string(round_trip.count() / 1000) +
                   " ms for a sync): " + advice);
    }
  }
  identify(settings.board_type);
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

void Session::identify(uint32_t expected_board_type) {
  uint32_t revision = client_.device_info(wire::info_protocol);
  if (revision != protocol_revision) {
    throw Failure(
        Exit::board,
        port() + ": the bootloader speaks protocol revision " + std::to_string(revision) +
            "; h7load speaks " + std::to_string(protocol_revision),
        looks_like_noise(revision) ? noise_hint : "use an h7load that matches this bootloader");
  }
  uint32_t type = client_.device_info(wire::info_board_type);
  if (type != expected_board_type) {
    throw Failure(Exit::board,
                  port() + ": the board is of type " + std::to_string(type) + ", not " +
                      std::to_string(expected_board_type),
                  looks_like_noise(type)
                      ? noise_hint
                      : "check the port; if the image is meant for this board, give --board-type " +
                            std::to_string(type));
  }
  area_size_ = client_.device_info(wire::info_area_size);
  if (area_size_ == 0 || area_size_ > area_limit || area_size_ % 4 != 0) {
    throw Failure(Exit::board,
                  port() + ": the board reports a firmware area of " + hex(area_size_) +
                      " bytes, which does not fit " + hex(app_base) + ".." +
                      hex(app_base + area_limit - 1),
                  "check the bootloader on this board");
  }
}

void Session::switch_baud(uint32_t from, uint32_t to) {
  // Make sure this end can run at the new rate before the board moves to it.
  port_->set_baud(to);
  port_->set_baud(from);
  client_.set_baud(to);
  // The board answers at the old rate and moves 5 ms later.
  std::this_thread::sleep_for(10ms);
  port_->set_baud(to);
  try {
    Limits quick = limits_;
    quick.sync_attempts = 2;
    Client(*port_, quick).sync();
    out_.note("running at " + std::to_string(to) + " baud");
  } catch (const Failure&) {
    out_.warning("no answer at " + std::to_string(to) + " baud; going back to " +
                 std::to_string(from) +
                 " (the adapter or the wiring may not carry the faster rate)");
    port_->set_baud(from);
    client_.sync();
  }
}

void run_info(Session& s) {
  Client& c = s.client();
  uint32_t board_type = c.device_info(wire::info_board_type);
  uint32_t board_rev = c.device_info(wire::info_board_rev);
  uint32_t ext_flash = c.device_info(wire::info_ext_flash);
  uint32_t chip = c.chip_id();
  std::string text = c.chip_text();
  std::array<uint32_t, 3> uid{c.serial_word(0), c.serial_word(4), c.serial_word(8)};
  std::array<uint32_t, 4> vectors = c.vector_words();

  std::ostringstream t;
  t << s.port() << ":\n"
    << "  protocol revision  " << protocol_revision << '\n'
    << "  board type         " << board_type << ", revision " << board_rev << '\n'
    << "  firmware area      " << s.area_size() << " bytes (" << hex(s.area_size()) << ")\n"
    << "  external flash     " << ext_flash << " bytes\n"
    << "  chip               " << hex(chip, 8) << "  " << text << '\n'
    << "  unique ID          " << hex(uid[0], 8) << ' ' << hex(uid[1], 8) << ' ' << hex(uid[2], 8)
    << '\n'
    << "  vector words       " << hex(vectors[0], 8) << ' ' << hex(vectors[1], 8) << ' '
    << hex(vectors[2], 8) << ' ' << hex(vectors[3], 8);
  JsonObject o = s.out().result_object();
  o.add("command", "info")
      .add("protocol_revision", uint64_t{protocol_revision})
      .add("board_type", uint64_t{board_type})
      .add("board_revision", uint64_t{board_rev})
      .add_with_hex("area_size", s.area_size())
      .add("external_flash_size", uint64_t{ext_flash})
      .add_with_hex("chip_id", chip)
      .add("chip_text", text)
      .add_with_hex("unique_id", std::span<const uint32_t>(uid))
      .add_with_hex("vector_words", std::span<const uint32_t>(vectors));
  s.out().result(t.str(), o, true);
}

void run_flash(Session& s, const FlashRequest& request) {
  check_fits(s, request.image);
  Client& c = s.client();
  BoardOutput& out = s.out();
  uint32_t expected = area_crc(request.image.bytes, s.area_size());
  auto waiting = [&out] { out.update(0); };
  auto started = std::chrono::steady_clock::now();
  out.note(std::string(format_name(request.image.format)) + " image of " +
           std::to_string(request.image.bytes.size()) + " bytes, CRC " + hex(expected, 8));
  bool startable = start_problems(request.image).empty();
  // The board's identity goes into the result, for a production line's records.
  uint32_t chip = c.chip_id();
  std::string chip_text = c.chip_text();
  std::array<uint32_t, 3> uid{c.serial_word(0), c.serial_word(4), c.serial_word(8)};

  std::string state =
      "nothing was written; the board is in the bootloader with its image as before";
  auto noting_state = [&state](auto work) { with_state(state, work); };

  bool up_to_date = false, started_image = false;
  std::string application_says;
  auto program = payload(request.image);
  noting_state([&] {
    if (!request.force) {
      out.start("checksum", 0);
      up_to_date = c.checksum(waiting) == expected;
      out.finish();
    }
    if (up_to_date) {
      out.note("the board holds this image already (CRC " + hex(expected, 8) +
               "); --force flashes it anyway");
    } else {
      state = erasing_state;
      erase_area(s);
      state = programming_state;

      out.start("program", program.size());
      c.program(program, request.window, [&out](size_t done) { out.update(done); });
      out.finish();

      // The checksum also writes out the data still gathered on the board, and the bootloader
      // writes the first 32 bytes at the reboot only after it: it is sent before every reboot.
      out.start(request.verify == Verify::none ? "checksum" : "verify", 0);
      uint32_t board = c.checksum(waiting);
      out.finish();
      if (request.verify != Verify::none && board != expected) {
        throw Failure(Exit::board,
                      s.port() + ": did not verify: the board's CRC is " + hex(board, 8) +
                          ", the image's " + hex(expected, 8) + "; the board was not rebooted",
                      "flash again; if it keeps failing, check the line (wiring, rate) and the "
                      "board's flash");
      }
    }
    // Offsets 0..31 stay erased until the reboot writes them; the CRC above covers them.
    if (!up_to_date && request.verify == Verify::readback && program.size() > 32) {
      out.start("readback", program.size() - 32);
      auto data = c.read(
          32, uint32_t(program.size() - 32), request.window,
          [&out](size_t at) { out.update(at - std::min<size_t>(at, 32)); },
          [&out](const std::string& what) { out.warning(what + "; reading on after a resync"); });
      out.finish();
      auto [mine, theirs] = std::mismatch(program.begin() + 32, program.end(), data.begin());
      if (mine != program.end()) {
        throw Failure(Exit::board,
                      s.port() + ": did not verify: the flash differs from the image at offset " +
                          hex(size_t(mine - program.begin())) + "; the board was not rebooted",
                      "flash again; if it keeps failing, check the line (wiring, rate) and the "
                      "board's flash");
      }
    }
    if (request.reboot) {
      state = up_to_date ? "the board is in the bootloader with the image already flashed"
                         : "the image may be incomplete: the board stays in the bootloader or "
                           "returns to it; run flash again";
      c.reboot();
      auto seen = c.after_reboot(after_reboot);
      if (seen.bootloader && startable) {
        // The reboot may not have arrived as sent (a no-op byte gets the same ok pair), and the
        // sync that found the bootloader ended the verified update: verify again, reboot once
        // more.
        out.note("the bootloader still answers after the reboot; checking and rebooting again");
        out.start("checksum", 0);
        bool same = c.checksum(waiting) == expected;
        out.finish();
        if (same) {
          c.reboot();
          seen = c.after_reboot(after_reboot);
        }
      }
      started_image = !seen.bootloader;
      application_says = said(seen.heard);
    }
  });
  if (request.reboot && !started_image && startable) {
    throw Failure(Exit::board,
                  s.port() +
                      ": the board did not start the image: the bootloader still answers "
                      "after the reboot",
                  "the image may return to the bootloader at once (a fault, a watchdog reset, a "
                  "boot-flag request); check it on the board");
  }
  if (request.reboot && !started_image)
    out.note("the board stays in the bootloader: it does not start this image");
  if (!application_says.empty()) out.note("the application says: " + application_says);
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  std::ostringstream t;
  if (up_to_date) {
    t << "up to date already";
  } else {
    t << "flashed " << program.size() << " bytes, CRC " << hex(expected, 8)
      << (request.verify == Verify::none ? " (not verified)" : " verified");
  }
  t << (!request.reboot ? "; not rebooted"
        : started_image ? "; rebooted, the image runs"
                        : "; rebooted, the board stays in the bootloader")
    << " (" << std::fixed << std::setprecision(2) << seconds << " s)";
  std::string verified = up_to_date || request.verify == Verify::crc ? "crc"
                         : request.verify == Verify::none            ? "none"
                                                                     : "readback";
  JsonObject o = out.result_object();
  o.add("command", "flash")
      .add("up_to_date", up_to_date)
      .add("bytes", uint64_t{up_to_date ? 0 : program.size()})
      .add_with_hex("crc", expected)
      .add("verified", verified)
      .add("rebooted", request.reboot)
      .add("started", started_image)
      .add("application_says", application_says)
      .add_with_hex("chip_id", chip)
      .add("chip_text", chip_text)
      .add_with_hex("unique_id", std::span<const uint32_t>(uid))
      .add("elapsed_s", seconds);
  out.result(t.str(), o);
}

void run_verify(Session& s, const Image& image) {
  check_fits(s, image);
  uint32_t expected = area_crc(image.bytes, s.area_size());
  s.out().start("verify", 0);
  uint32_t board = s.client().checksum([&s] { s.out().update(0); });
  s.out().finish();
  JsonObject crcs;
  crcs.add("command", "verify")
      .add("matches", board == expected)
      .add_with_hex("crc", expected)
      .add_with_hex("board_crc", board);
  if (board != expected) {
    throw Failure(Exit::board,
                  s.port() + ": differs from the image: the board's CRC is " + hex(board, 8) +
                      ", the image's " + hex(expected, 8),
                  "flash the image with 'h7load flash'", crcs);
  }
  JsonObject o = s.out().result_object();
  o.add(crcs);
  s.out().result("matches the image (CRC " + hex(expected, 8) + ")", o);
}

void run_read(Session& s, const std::filesystem::path& file, uint32_t offset,
              std::optional<uint32_t> length) {
  uint32_t area = s.area_size();
  if (offset >= area || (length && *length > area - offset)) {
    throw Failure(Exit::usage,
                  s.port() + ": " + hex(offset) + " + " + hex(length.value_or(0)) +
                      " lies outside the firmware area of " + hex(area) + " bytes",
                  "give --offset and --length inside the area");
  }
  uint32_t n = length.value_or(area - offset);
  // The board reads whole words; read the words that cover the range and cut it out. It reads
  // from offset 0 only: the bytes before the range are read and dropped, a phase of their own.
  uint32_t first = offset & ~3u, end = std::min<uint32_t>((offset + n + 3) & ~3u, area);
  BoardOutput& out = s.out();
  bool skipping = first > 0;
  out.start(skipping ? "skip" : "read", skipping ? first : end - first);
  auto progress = [&](size_t at) {
    if (skipping && at >= first) {
      out.update(first);
      out.finish();
      skipping = false;
      out.start("read", end - first);
    }
    out.update(skipping ? at : at - first);
  };
  auto data = s.client().read(
      first, end - first, max_window, progress,
      [&out](const std::string& what) { out.warning(what + "; reading on after a resync"); });
  out.finish();
  const char* bytes = reinterpret_cast<const char*>(data.data()) + (offset - first);
  bool to_stdout = file == "-";
  if (to_stdout) {
    std::cout.write(bytes, n).flush();
  } else {
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f.write(bytes, n);
    f.close();
    if (!f)
      throw Failure(Exit::usage, file.string() + ": cannot write: " + std::strerror(errno),
                    "check the path and the free space");
  }
  JsonObject o = s.out().result_object();
  o.add("command", "read")
      .add_with_hex("offset", offset)
      .add("bytes", uint64_t{n})
      .add("file", file.string());
  s.out().result("read " + std::to_string(n) + " bytes from offset " + hex(offset) + " into " +
                     (to_stdout ? std::string("standard output") : file.string()),
                 o);
}

void check_can_write(const std::filesystem::path& file) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
  std::string why;
  if (fs::is_directory(file, ec))
    why = "is a directory";
  else if (fs::exists(file, ec) ? ::access(file.c_str(), W_OK) != 0
                                : ::access(dir.c_str(), W_OK | X_OK) != 0)
    why = std::strerror(errno);
  if (!why.empty())
    throw Failure(Exit::usage, file.string() + ": cannot write: " + why,
                  "give a file in a directory you can write to, or - for standard output");
}

void run_erase(Session& s) {
  with_state(
      "the area may be partly erased; an erase cut short goes on on the board for up to "
      "about 15 s, and the board stays in the bootloader: run erase again",
      [&s] { erase_area(s); });
  JsonObject o = s.out().result_object();
  o.add("command", "erase");
  s.out().result("erased; the board stays in the bootloader until 'h7load reboot' or a reset", o);
}

void run_reboot(Session& s) {
  s.client().reboot();
  auto seen = s.client().after_reboot(after_reboot);
  bool started = !seen.bootloader;
  if (std::string text = said(seen.heard); !text.empty())
    s.out().note("the application says: " + text);
  JsonObject o = s.out().result_object();
  o.add("command", "reboot").add("started", started).add("application_says", said(seen.heard));
  s.out().result(started ? "rebooted; the bootloader has handed over to the application"
                         : "rebooted; the board stays in the bootloader: the image in flash is "
                           "not startable (its first words are erased, as after an update that "
                           "was cut short or not verified, or its reset vector lies outside the "
                           "area); flash an image with 'h7load flash FILE'",
                 o);
}

}  // namespace h7load
