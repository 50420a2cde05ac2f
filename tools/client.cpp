#include "client.h"

#include <algorithm>
#include <deque>
#include <iomanip>
#include <sstream>

#include "failure.h"
#include "interruption.h"
#include "util/hex.h"

namespace h7load {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

void put_word(std::vector<uint8_t>& out, uint32_t w) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(w >> (8 * i)));
}

uint32_t get_word(std::span<const uint8_t> in) {
  return uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
}

std::string hex_bytes(std::span<const uint8_t> bytes) {
  std::ostringstream s;
  size_t shown = std::min<size_t>(bytes.size(), 16);
  for (size_t i = 0; i < shown; ++i)
    s << (i ? " " : "") << std::hex << std::setw(2) << std::setfill('0') << int(bytes[i]);
  if (shown < bytes.size()) s << " … (" << std::dec << bytes.size() << " bytes)";
  return s.str();
}

std::string seconds(milliseconds t) {
  std::ostringstream s;
  s << std::fixed << std::setprecision(1) << static_cast<double>(t.count()) / 1000.0 << " s";
  return s.str();
}

// How long an input buffer of the host may hold back a non-ok pair's neighbours: a refusal
// is two bytes with nothing after them, while data arrives as one stream.
constexpr milliseconds pair_quiet = 100ms;
// The longest one read of the line may wait: a signal is noticed within it, whatever the port.
constexpr milliseconds signal_check = 100ms;

}  // namespace

Limits Limits::scaled(double factor) const {
  auto scale = [factor](milliseconds t) {
    return milliseconds(int64_t(double(t.count()) * factor));
  };
  return {scale(reply), scale(sync), scale(checksum), scale(erase), sync_attempts, sync_wait};
}

namespace {

// A line that fails under a command says which one it cut short.
template <class Work>
auto with_context(const std::string& doing, Work work) {
  try {
    return work();
  } catch (const Failure& f) {
    if (is_interruption(f)) throw;
    throw f.reworded(std::string(f.what()) + " (during " + doing + ")");
  }
}

}  // namespace

void Client::send(std::span<const uint8_t> command) {
  last_answer_ = Answer::none;
  stop_if_interrupted(port_.name(), doing_);
  with_context(doing_, [&] { port_.write(command); });
}

std::vector<uint8_t> Client::collect(size_t want, milliseconds limit,
                                     const std::function<void()>* waiting) {
  return with_context(doing_, [&] { return collect_from_line(want, limit, waiting); });
}

std::vector<uint8_t> Client::collect_from_line(size_t want, milliseconds limit,
                                               const std::function<void()>* waiting) {
  std::vector<uint8_t> got(want);
  size_t have = 0;
  auto deadline = port_.now() + limit;
  while (have < want) {
    auto now = port_.now();
    if (now >= deadline) break;
    auto slice = std::min(std::chrono::ceil<milliseconds>(deadline - now), signal_check);
    bool refusal = want > 2 && have == 2 && got[0] == wire::in_sync &&
                   (got[1] == wire::failed || got[1] == wire::invalid);
    if (refusal) slice = std::min(slice, pair_quiet);
    size_t n = port_.read(std::span(got).subspan(have), slice);
    stop_if_interrupted(port_.name(), doing_);
    have += n;
    if (n == 0 && refusal) break;
    if (waiting) (*waiting)();
  }
  got.resize(have);
  return got;
}

Client::Answer Client::classify(const std::vector<uint8_t>& b, size_t data_length) {
  if (b.empty()) return Answer::none;
  if (b.size() == data_length + 2 && b[b.size() - 2] == wire::in_sync && b.back() == wire::ok)
    return Answer::ok;
  if (b.size() == 2 && b[0] == wire::in_sync && b[1] == wire::failed) return Answer::failed;
  if (b.size() == 2 && b[0] == wire::in_sync && b[1] == wire::invalid) return Answer::invalid;
  return Answer::garbled;
}

Client::Reply Client::receive(size_t data_length, milliseconds limit,
                              const std::function<void()>* waiting) {
  auto bytes = collect(data_length + 2, limit, waiting);
  Reply reply{classify(bytes, data_length), std::move(bytes)};
  last_answer_ = reply.answer;
  return reply;
}

Client::Reply Client::command(std::span<const uint8_t> command, size_t data_length,
                              milliseconds limit) {
  doing_ = "command " + hex_bytes(command.first(std::min<size_t>(command.size(), 2)));
  send(command);
  return receive(data_length, limit);
}

void Client::fail(const std::string& what, const Reply& reply, milliseconds limit) const {
  const std::string& port = port_.name();
  if (reply.answer == Answer::none || reply.answer == Answer::garbled) fail_if_shared(what);
  switch (reply.answer) {
    case Answer::none:
      throw Failure(ErrorCode::no_answer,
                    port + ": " + what + ": no answer within " + seconds(limit),
                    "check that the board is still powered and connected; a larger --timeout "
                    "allows slower replies");
    case Answer::failed:
      throw Failure(
          ErrorCode::failed,
          port + ": " + what + ": the board answered 12 11 (failed: a flash operation failed)",
          "erase and flash the whole image again; if it keeps failing, the flash may be worn out");
    case Answer::invalid:
      throw Failure(
          ErrorCode::refused,
          port + ": " + what + ": the board answered 12 13 (invalid: the command was refused)",
          "a byte was lost or corrupted on the line, or the board was not ready; run the command "
          "again");
    case Answer::garbled:
    case Answer::ok:
      break;
  }
  throw Failure(ErrorCode::unexpected_answer,
                port + ": " + what + ": unexpected answer " + hex_bytes(reply.bytes),
                "the line may be noisy or run at the wrong rate; check the wiring and --baud");
}

void Client::fail_if_shared(const std::string& what) const {
  std::string who = port_.sharing();
  if (who.empty()) return;
  throw Failure(ErrorCode::line_shared,
                port_.name() + ": " + what + ": the line is shared with another program (" + who +
                    "), which takes the board's replies",
                "close the other program or give it another port, then run again ('fuser " +
                    port_.name() + "' shows who holds the port)");
}

std::vector<uint8_t> Client::exchange(std::span<const uint8_t> command, size_t data_length,
                                      const std::string& what, milliseconds limit,
                                      const std::function<void()>* waiting) {
  doing_ = what;
  send(command);
  Reply reply = receive(data_length, limit, waiting);
  if (reply.answer != Answer::ok) fail(what, reply, limit);
  auto data = reply.data();
  return {data.begin(), data.end()};
}

void Client::drain(milliseconds quiet) {
  // Bounded by `quiet` as a whole, so that a line that never falls silent (noise, a running
  // application) costs no more than a quiet one.
  auto give_up = port_.now() + quiet;
  std::array<uint8_t, 256> sink;
  for (auto now = port_.now(); now < give_up; now = port_.now()) {
    port_.read(sink, std::min(std::chrono::ceil<milliseconds>(give_up - now), signal_check));
    stop_if_interrupted(port_.name(), doing_);
  }
}

namespace {

bool printable(std::span<const uint8_t> bytes) {
  return !bytes.empty() && std::all_of(bytes.begin(), bytes.end(), [](uint8_t c) {
    return (c >= 0x20 && c < 0x7F) || c == '\r' || c == '\n' || c == '\t';
  });
}

// Bytes as hex, and as quoted text too when they are all printable.
std::string shown(std::span<const uint8_t> bytes) {
  std::string text = hex_bytes(bytes);
  if (!printable(bytes)) return text;
  std::string quoted = "\"";
  for (uint8_t c : bytes.first(std::min<size_t>(bytes.size(), 40))) {
    quoted += c == '\r' ? "\\r" : c == '\n' ? "\\n" : c == '\t' ? "\\t" : std::string(1, char(c));
  }
  return text + " " + quoted + (bytes.size() > 40 ? "...\"" : "\"");
}

// Whether `bytes` are the sync command sent back, once or more.
bool echoes_sync(std::span<const uint8_t> bytes) {
  if (bytes.empty() || bytes.size() % 2 != 0) return false;
  for (size_t i = 0; i < bytes.size(); i += 2) {
    if (bytes[i] != wire::sync || bytes[i + 1] != wire::eoc) return false;
  }
  return true;
}

}  // namespace

std::chrono::microseconds Client::sync() {
  static constexpr uint8_t command[] = {wire::sync, wire::eoc};
  Reply last{Answer::none, {}};
  auto wait_until = port_.now() + limits_.sync_wait;
  int attempt = 0;
  for (; attempt < limits_.sync_attempts || port_.now() < wait_until; ++attempt) {
    // After a failed attempt the board may be inside a command that swallowed the sync: once
    // the line has been quiet for longer than any byte limit, that command has ended.
    doing_ = "sync";
    drain(attempt == 0 ? 10ms : wire::longest_byte_limit + 100ms);
    auto start = port_.now();
    send(command);
    last = receive(0, limits_.sync);
    if (last.answer == Answer::ok)
      return std::chrono::duration_cast<std::chrono::microseconds>(port_.now() - start);
  }
  if (last.answer == Answer::none || last.answer == Answer::garbled) fail_if_shared("sync");
  std::string port = port_.name();
  std::string tries = std::to_string(attempt) + " attempts";
  if (last.answer == Answer::none) {
    throw Failure(ErrorCode::no_answer,
                  port + ": no answer to sync after " + tries +
                      "; the board may still be erasing (up to about 15 s after an interrupted "
                      "erase)",
                  "reset the board (the bootloader waits 10 s for a host after a reset), check the "
                  "wiring (TX to RX) and the port; or give an erasing board time with --wait 20 "
                  "(keeps trying that long)");
  }
  if (echoes_sync(last.bytes)) {
    throw Failure(ErrorCode::no_answer,
                  port +
                      ": the line echoes what is sent (loopback or a terminal program): the "
                      "answer to sync was the sync itself, " +
                      hex_bytes(last.bytes),
                  "remove the loopback between TX and RX, or close the terminal program; connect "
                  "the adapter's TX to PE7 and its RX to PE8");
  }
  if (printable(last.bytes)) {
    throw Failure(ErrorCode::no_answer,
                  port + ": no sync after " + tries + "; the board answers text, " +
                      shown(last.bytes) + ": an application is running there, not the bootloader",
                  "reset the board (the bootloader waits 10 s for a host after a reset), or have "
                  "the application ask for the bootloader");
  }
  throw Failure(ErrorCode::no_answer,
                port + ": no sync after " + tries + "; last answer " + hex_bytes(last.bytes),
                "check --baud (the bootloader starts at 2000000), and reset the board if an "
                "application is running");
}

void Client::settle() {
  doing_ = "sync";
  drain(wire::longest_byte_limit + 100ms);
}

bool Client::await_board(milliseconds limit, const std::function<void()>& waiting) {
  if (!port_.sharing().empty()) return false;
  waiting();
  FinishingUp finishing;
  const Limits saved = limits_;
  limits_.sync_wait = limit;
  bool answered = true;
  try {
    sync();
    // Syncs sent while the board was busy are answered behind the first.
    drain(pair_quiet);
  } catch (const Failure&) {
    answered = false;
  }
  limits_ = saved;
  return answered;
}

uint32_t Client::device_info(uint8_t parameter) {
  const uint8_t command[] = {wire::device_info, parameter, wire::eoc};
  return get_word(
      exchange(command, 4, "device information " + std::to_string(parameter), limits_.reply));
}

std::array<uint32_t, 4> Client::vector_words() {
  static constexpr uint8_t command[] = {wire::device_info, wire::info_vector_words, wire::eoc};
  auto data = exchange(command, 16, "device information 5", limits_.reply);
  std::array<uint32_t, 4> words;
  for (size_t i = 0; i < 4; ++i) words[i] = get_word(std::span(data).subspan(4 * i));
  return words;
}

uint32_t Client::chip_id() {
  static constexpr uint8_t command[] = {wire::chip_id, wire::eoc};
  return get_word(exchange(command, 4, "chip ID", limits_.reply));
}

std::string Client::chip_text() {
  static constexpr uint8_t command[] = {wire::chip_text, wire::eoc};
  doing_ = "chip text";
  send(command);
  auto head = collect(4, limits_.reply, nullptr);
  if (head.size() < 4) fail("chip text", {classify(head, 2), head}, limits_.reply);
  uint32_t n = get_word(head);
  if (n > wire::max_chunk) fail("chip text", {Answer::garbled, head}, limits_.reply);
  Reply rest = receive(n, limits_.reply);
  if (rest.answer != Answer::ok) fail("chip text", rest, limits_.reply);
  return {rest.bytes.begin(), rest.bytes.begin() + n};
}

uint32_t Client::serial_word(uint32_t offset) {
  std::vector<uint8_t> command{wire::serial_word};
  put_word(command, offset);
  command.push_back(wire::eoc);
  return get_word(exchange(command, 4, "serial word " + std::to_string(offset), limits_.reply));
}

void Client::set_baud(uint32_t baud) {
  std::vector<uint8_t> command{wire::set_baud};
  put_word(command, baud);
  command.push_back(wire::eoc);
  exchange(command, 0, "set baud " + std::to_string(baud), limits_.reply);
}

void Client::erase(bool all, const std::function<void()>& waiting) {
  const uint8_t command[] = {all ? wire::erase_all : wire::erase, wire::eoc};
  exchange(command, 0, all ? "erase all" : "erase", limits_.erase, &waiting);
}

namespace {

// Up to max_chunk bytes, but never 32: a program command of 32 bytes has EOC for its length
// byte, so with its command byte read as the checksum command the board would answer a checksum
// and read the data as commands, and a reboot at their start would finish the image before the
// host had seen that answer. The last command takes 36 bytes instead, or an image of 32 bytes
// goes in commands of 28 and 4.
size_t program_length(size_t remaining) {
  size_t length = std::min(wire::max_chunk, remaining);
  if (remaining - length == wire::eoc || length == wire::eoc) length -= 4;
  return length;
}

}  // namespace

void Client::program(std::span<const uint8_t> image, unsigned window,
                     const std::function<void(size_t)>& progress) {
  std::deque<size_t> in_flight;  // offsets of the commands sent and not yet answered
  size_t next = 0, acknowledged = 0, at = 0;
  std::vector<uint8_t> command;
  try {
    while (acknowledged < image.size()) {
      while (in_flight.size() < window && next < image.size()) {
        size_t length = program_length(image.size() - next);
        command.assign({wire::program, uint8_t(length)});
        const auto piece = image.subspan(next, length);
        command.insert(command.end(), piece.begin(), piece.end());
        command.push_back(wire::eoc);
        at = next;
        doing_ = "program at offset " + util::hex(at, 0);
        send(command);
        in_flight.push_back(next);
        next += length;
      }
      at = in_flight.front();
      doing_ = "program at offset " + util::hex(at, 0);
      Reply reply = receive(0, limits_.reply);
      if (reply.answer != Answer::ok) fail(doing_, reply, limits_.reply);
      in_flight.pop_front();
      acknowledged = in_flight.empty() ? next : in_flight.front();
      progress(acknowledged);
    }
  } catch (Failure& f) {
    f.at(uint32_t(at));
    throw;
  }
}

uint32_t Client::checksum(const std::function<void()>& waiting) {
  static constexpr uint8_t command[] = {wire::checksum, wire::eoc};
  return get_word(exchange(command, 4, "checksum", limits_.checksum, &waiting));
}

std::vector<uint8_t> Client::read(uint32_t offset, uint32_t length, unsigned window,
                                  const std::function<void(size_t)>& progress,
                                  const std::function<void(const std::string&)>& retrying) {
  std::vector<uint8_t> out;
  out.reserve(length);
  // The pass after a resync goes over positions reported already: progress only moves forward.
  size_t reported = 0;
  const std::function<void(size_t)> forward = [&](size_t at) {
    if (at > reported) progress(reported = at);
  };
  // A pass's failure tells the offset of the read-back command under way; a refusal in the
  // second pass ends the read.
  auto pass = [&](bool last) {
    try {
      std::optional<Refusal> refused = read_pass(offset, offset + length, window, out, forward);
      if (refused && last) fail(refused->what, refused->reply, limits_.reply);
      return refused;
    } catch (Failure& f) {
      f.at(read_at_);
      throw;
    }
  };
  if (std::optional<Refusal> refused = pass(false)) {
    retrying(refused->what + ": " + hex_bytes(refused->reply.bytes));
    // Other commands in flight may have moved the board's read-back position: after the sync,
    // the next pass starts again from 0 and keeps what it reads from where the data stopped.
    sync();
    pass(true);
  }
  return out;
}

std::optional<Client::Refusal> Client::read_pass(uint32_t offset, uint32_t end, unsigned window,
                                                 std::vector<uint8_t>& out,
                                                 const std::function<void(size_t)>& progress) {
  // The read-back position only moves forward, from 0 after a device-information request.
  device_info(wire::info_protocol);
  const uint32_t from = offset + uint32_t(out.size());
  std::deque<std::pair<uint32_t, size_t>> in_flight;  // offset and length of each request
  uint32_t next = 0;
  while (next < end || !in_flight.empty()) {
    while (in_flight.size() < window && next < end) {
      size_t n = std::min<size_t>(wire::max_chunk, end - next);
      const uint8_t command[] = {wire::read_back, uint8_t(n), wire::eoc};
      read_at_ = next;
      doing_ = "read back at offset " + util::hex(next, 0);
      send(command);
      in_flight.emplace_back(next, n);
      next += uint32_t(n);
    }
    auto [at, n] = in_flight.front();
    in_flight.pop_front();
    read_at_ = at;
    doing_ = "read back at offset " + util::hex(at, 0);
    Reply reply = receive(n, limits_.reply);
    if (reply.answer != Answer::ok) return Refusal{doing_, std::move(reply)};
    auto data = reply.data();
    if (at + n > from) {
      size_t skip = at < from ? from - at : 0;
      const auto rest = data.subspan(skip);
      out.insert(out.end(), rest.begin(), rest.end());
    }
    progress(at + n);
  }
  return std::nullopt;
}

bool Client::reboot() {
  static constexpr uint8_t command[] = {wire::reboot, wire::eoc};
  doing_ = "reboot";
  send(command);
  Reply reply = receive(0, limits_.reply);
  if (reply.answer == Answer::failed) return false;
  if (reply.answer != Answer::ok) fail("reboot", reply, limits_.reply);
  return true;
}

Client::AfterReboot Client::after_reboot(milliseconds after) {
  static constexpr uint8_t command[] = {wire::sync, wire::eoc};
  doing_ = "the check after the reboot";
  AfterReboot seen;
  try {
    port_.pause(after);
    send(command);
    // All an application sends at once, so that its first words can be shown.
    std::array<uint8_t, 256> buffer;
    auto give_up = port_.now() + limits_.sync + wire::longest_byte_limit;
    milliseconds wait = limits_.sync;
    while (seen.heard.size() < buffer.size() && port_.now() < give_up) {
      size_t n = port_.read(std::span(buffer).first(buffer.size() - seen.heard.size()), wait);
      stop_if_interrupted(port_.name(), doing_);
      if (n == 0) break;
      seen.heard.insert(seen.heard.end(), buffer.begin(), buffer.begin() + n);
      wait = pair_quiet;
    }
  } catch (const Failure& f) {
    if (f.exit() != Exit::no_answer) throw;
    seen.line_gone = true;
  }
  seen.bootloader = classify(seen.heard, 0) == Answer::ok;
  return seen;
}

}  // namespace h7load
