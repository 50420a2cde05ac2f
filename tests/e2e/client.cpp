/*
 * Plays the host's side of the firmware's update protocol over the emulated UART7, with its limits
 * counted in the board's virtual time, and prepares the images and checksums that go with it.
 * Callbacks append incoming bytes to rx_ and board events to events_ while run_while_not() or
 * run_for() advances the board, and stop_ keeps the reason when the board stopped early. Single
 * commands go through transact(), which empties rx_ first; program_image() and read_area() keep
 * several commands in flight and find each reply by its position in rx_. update() chains the steps
 * into a whole session.
 */
#include "tests/e2e/client.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>

namespace e2e {

namespace {

// EOC closes each command; a reply ends with INSYNC and a result byte, after its data if it has
// any.
constexpr uint8_t INSYNC = 0x12, OK = 0x10, FAILED = 0x11, INVALID = 0x13, EOC = 0x20;
// Bytes follow each other 5 us apart at 2 Mbaud: a pair with nothing after it for this long
// is the whole reply.
constexpr auto REPLY_GAP = 1ms;
// Between looks at what has arrived (ten bytes at 2 Mbaud).
constexpr auto STEP = 50us;
// The board moves to a new rate 5 ms after its ok pair.
constexpr auto BAUD_SWITCH = 6ms;

// Needs at least four bytes; the callers ask for four data bytes and decode only an ok reply,
// which then holds exactly that many.
uint32_t le32(std::span<const uint8_t> b) {
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

// Looks at the first two bytes only, so data that begins with 0x12 0x11 matches too; transact()
// tells the two apart.
bool error_pair(std::span<const uint8_t> b) {
  return b.size() >= 2 && b[0] == INSYNC && (b[1] == FAILED || b[1] == INVALID);
}

}  // namespace

// Bitwise reflected CRC-32 with no inversion at the start or the end, so a result can be passed
// back in as crc to continue over the next piece.
uint32_t crc32_small(std::span<const uint8_t> data, uint32_t crc) {
  for (uint8_t byte : data) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return crc;
}

// Covers the whole area, with the space behind the image counted as 0xFF, to be comparable with
// what checksum() returns.
uint32_t area_crc(std::span<const uint8_t> image) {
  return crc32_small(padded(image));
}

std::filesystem::path target_file(std::string_view name) {
  const std::filesystem::path p = std::filesystem::path(H7_TARGET_DIR) / name;
  if (!std::filesystem::exists(p)) {
    throw std::runtime_error(p.string() + " is missing: build the target preset first");
  }
  return p;
}

std::vector<uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path.string() + ": cannot read");
  return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces the whole area, not just the image's length: whatever was behind a shorter image
// becomes 0xFF.
void install_image(sim::Chip& chip, std::span<const uint8_t> image) {
  const std::vector<uint8_t> bytes = padded(image);
  std::ranges::copy(bytes, chip.flash().begin() + AREA_IN_FLASH);
}

std::span<const uint8_t> area(const sim::Chip& chip) {
  return chip.flash().subspan(AREA_IN_FLASH, AREA_SIZE);
}

std::vector<uint8_t> padded(std::span<const uint8_t> image) {
  if (image.size() > AREA_SIZE) throw std::invalid_argument("image larger than the area");
  std::vector<uint8_t> out(image.begin(), image.end());
  out.resize(AREA_SIZE, 0xFF);
  return out;
}

// The fast clock is required here: run_while_not() and run_for() throw when the board stops as
// idle.
emu::Options board_options() {
  emu::Options o;
  o.firmware = target_file("h7boot.elf");
  o.speed = emu::Speed::fast;
  return o;
}

std::string_view name(Status s) {
  switch (s) {
    case Status::ok:
      return "ok";
    case Status::failed:
      return "failed";
    case Status::invalid:
      return "invalid";
    case Status::none:
      return "no reply";
  }
  return "?";
}

// The callbacks hold this client's address, so it must stay in place for as long as the board
// runs.
Client::Client(emu::Board& board) : board_(board) {
  board_.on_uart7([this](uint64_t, uint8_t b) { rx_.push_back(b); });
  board_.on_event([this](const emu::Event& e) { events_.push_back(e); });
}

// Tests done before the deadline, so a condition that already holds costs no virtual time and
// bytes from the last step still count. Returns false at the limit; if the board stops for another
// reason, stop_ is set and the result is whatever done says then.
template <class Done>
bool Client::run_while_not(Done done, std::chrono::nanoseconds limit) {
  const uint64_t deadline = board_.now_ns() + static_cast<uint64_t>(limit.count());
  stop_.reset();
  while (!done()) {
    if (board_.now_ns() >= deadline) return false;
    // STEP counts microseconds and the board's clock nanoseconds: 50 becomes 50,000. The minimum
    // keeps the last step from passing the deadline.
    const uint64_t next = std::min<uint64_t>(deadline, board_.now_ns() + STEP.count() * 1000);
    const emu::RunResult r = board_.run_until(next);
    if (r.stop == emu::Stop::idle) throw std::logic_error("the client runs on the fast clock only");
    if (r.stop != emu::Stop::time) {
      stop_ = r.stop;
      return done();
    }
  }
  return true;
}

// Takes its own copy because the line hook may change the frame or empty it, as if it were lost on
// the way.
void Client::put(std::vector<uint8_t> frame) {
  if (line_) line_(frame);
  board_.uart7_send(frame);
}

void Client::send(std::span<const uint8_t> bytes) {
  rx_.clear();
  put({bytes.begin(), bytes.end()});
}

// A reply is data_len bytes and then the result pair, but an error comes as the pair alone. For
// four data bytes, six are awaited; 0x12 0x13 with nothing behind it for REPLY_GAP is read as
// invalid, while more bytes mean it was the start of data and the wait goes on.
Reply Client::transact(std::span<const uint8_t> bytes, size_t data_len,
                       std::chrono::nanoseconds limit) {
  send(bytes);
  const size_t want = data_len + 2;
  run_while_not([&] { return rx_.size() >= want || (error_pair(rx_) && data_len > 0); }, limit);
  if (data_len > 0 && rx_.size() < want && error_pair(rx_) && !stop_) {
    // Data that merely starts like an error pair goes on at once.
    const size_t seen = rx_.size();
    if (run_while_not([&] { return rx_.size() > seen; }, REPLY_GAP)) {
      run_while_not([&] { return rx_.size() >= want; }, limit);
    }
  }
  // The size must match exactly: one byte too many makes the reply none.
  if (rx_.size() == want && rx_[want - 2] == INSYNC && rx_[want - 1] == OK) {
    return {Status::ok, {rx_.begin(), rx_.end() - 2}};
  }
  if (rx_.size() == 2 && error_pair(rx_)) {
    return {rx_[1] == FAILED ? Status::failed : Status::invalid, {}};
  }
  // Silence, a partial reply or surplus bytes all end here, with what arrived kept for the caller.
  return {Status::none, rx_};
}

Status Client::sync() {
  return transact(std::array<uint8_t, 2>{0x21, EOC}, 0, 100ms).status;
}

std::optional<uint32_t> Client::info(uint8_t param) {
  const Reply r = transact(std::array<uint8_t, 3>{0x22, param, EOC}, 4, 100ms);
  if (r.status != Status::ok) return std::nullopt;
  return le32(r.data);
}

void Client::identify() {
  if (const Status s = sync(); s != Status::ok) {
    throw ProtocolError("sync: " + std::string(name(s)));
  }
  // Pairs of parameter number and the value the board must report.
  const std::array<std::pair<uint8_t, uint32_t>, 3> expected{{{1, 5}, {2, 1070}, {4, AREA_SIZE}}};
  for (const auto& [param, value] : expected) {
    const std::optional<uint32_t> got = info(param);
    if (got != value) {
      throw ProtocolError("device information " + std::to_string(param) + ": " +
                          (got ? std::to_string(*got) : "no ok reply"));
    }
  }
}

// The rate goes out low byte first: 115200 is 0x0001C200, sent as 00 C2 01 00. After an ok the
// client waits out the switch, so that the next command does not reach the board before it has
// changed rate.
Status Client::set_baud(uint32_t baud) {
  const std::array<uint8_t, 6> cmd{0x33,
                                   static_cast<uint8_t>(baud),
                                   static_cast<uint8_t>(baud >> 8),
                                   static_cast<uint8_t>(baud >> 16),
                                   static_cast<uint8_t>(baud >> 24),
                                   EOC};
  const Status s = transact(cmd, 0, 100ms).status;
  if (s == Status::ok) run_for(BAUD_SWITCH);
  return s;
}

Status Client::erase(bool all) {
  return transact(std::array<uint8_t, 2>{uint8_t(all ? 0x40 : 0x23), EOC}, 0, 60s).status;
}

// Sends the data as given, without padding. The length travels in one byte, so data must not
// exceed 255 bytes.
Status Client::program(std::span<const uint8_t> data) {
  std::vector<uint8_t> cmd{0x27, static_cast<uint8_t>(data.size())};
  cmd.insert(cmd.end(), data.begin(), data.end());
  cmd.push_back(EOC);
  return transact(cmd, 0, 2s).status;
}

// The length byte is a placeholder until the padding is known. A last chunk of 5 bytes gets three
// 0xFF and the length 8; the 2 taken off are the command and length bytes, so this must happen
// before EOC is added.
std::vector<uint8_t> Client::program_command(std::span<const uint8_t> image, size_t offset) const {
  const auto chunk = image.subspan(offset, std::min(MAX_PROGRAM, image.size() - offset));
  std::vector<uint8_t> cmd{0x27, 0};
  cmd.insert(cmd.end(), chunk.begin(), chunk.end());
  while ((cmd.size() - 2) % 4 != 0) cmd.push_back(0xFF);
  cmd[1] = static_cast<uint8_t>(cmd.size() - 2);
  cmd.push_back(EOC);
  return cmd;
}

// Sends ahead up to in_flight commands beyond the last one answered; in_flight must be at least 1,
// or nothing is sent and the first wait runs out. It returns at the first bad reply, when answers
// to commands already sent may still be on their way.
Status Client::program_image(std::span<const uint8_t> image, unsigned in_flight) {
  rx_.clear();
  // Rounds up, so a partial last chunk gets its own command; an empty image needs none and is ok
  // at once.
  size_t sent = 0, answered = 0, total = (image.size() + MAX_PROGRAM - 1) / MAX_PROGRAM;
  while (answered < total) {
    while (sent < total && sent - answered < in_flight) {
      put(program_command(image, sent * MAX_PROGRAM));
      ++sent;
    }
    // rx_ is not emptied between replies, so answer number k, from 0, sits at bytes 2k and 2k + 1:
    // after three answers, eight bytes are needed and the last two are examined.
    const size_t have = 2 * (answered + 1);
    if (!run_while_not([&] { return rx_.size() >= have; }, 2s)) return Status::none;
    const uint8_t first = rx_[have - 2], second = rx_[have - 1];
    if (first != INSYNC || second != OK) {
      return first == INSYNC && second == FAILED    ? Status::failed
             : first == INSYNC && second == INVALID ? Status::invalid
                                                    : Status::none;
    }
    ++answered;
  }
  return Status::ok;
}

std::optional<std::vector<uint8_t>> Client::read_back(size_t length) {
  if (!info(1)) return std::nullopt;  // the read-back position back to 0
  std::vector<uint8_t> got;
  while (got.size() < length) {
    const auto n = static_cast<uint8_t>(std::min(MAX_PROGRAM, length - got.size()));
    const Reply r = transact(std::array<uint8_t, 3>{0x28, n, EOC}, n, 100ms);
    if (r.status != Status::ok) return std::nullopt;
    got.insert(got.end(), r.data.begin(), r.data.end());
  }
  return got;
}

std::optional<uint32_t> Client::checksum() {
  const Reply r = transact(std::array<uint8_t, 2>{0x29, EOC}, 4, 10s);
  if (r.status != Status::ok) return std::nullopt;
  return le32(r.data);
}

// Like read_back(), but with requests sent ahead. sent and answered count data bytes, while
// received counts everything in rx_, so it moves on by two more per reply for the result pair.
std::optional<std::vector<uint8_t>> Client::read_area(size_t length, unsigned in_flight) {
  if (!info(1)) return std::nullopt;  // the read-back position goes back to 0
  rx_.clear();
  std::vector<uint8_t> out;
  size_t sent = 0, answered = 0, received = 0;
  while (answered < length) {
    while (sent < length && sent - answered < MAX_PROGRAM * in_flight) {
      const auto n = static_cast<uint8_t>(std::min(MAX_PROGRAM, length - sent));
      // Goes to the board directly, past the line hook in put().
      board_.uart7_send(std::array<uint8_t, 3>{0x28, n, EOC});
      sent += n;
    }
    // Repeats the split used when sending, so each reply is measured by the length its request
    // asked for.
    const size_t n = std::min(MAX_PROGRAM, length - answered);
    if (!run_while_not([&] { return rx_.size() >= received + n + 2; }, 2s) ||
        rx_[received + n] != INSYNC || rx_[received + n + 1] != OK) {
      return std::nullopt;
    }
    out.insert(out.end(), rx_.begin() + static_cast<std::ptrdiff_t>(received),
               rx_.begin() + static_cast<std::ptrdiff_t>(received + n));
    received += n + 2;
    answered += n;
  }
  return out;
}

Status Client::reboot() {
  return transact(std::array<uint8_t, 2>{0x30, EOC}, 0, 2s).status;
}

// Throws at the first step that fails, so the reboot is requested only after the board's checksum
// has matched the padded image.
void Client::update(std::span<const uint8_t> image, unsigned in_flight) {
  identify();
  if (const Status s = erase(); s != Status::ok)
    throw ProtocolError("erase: " + std::string(name(s)));
  if (const Status s = program_image(image, in_flight); s != Status::ok) {
    throw ProtocolError("program: " + std::string(name(s)));
  }
  const std::optional<uint32_t> crc = checksum();
  if (!crc) throw ProtocolError("checksum: no ok reply");
  if (*crc != area_crc(image)) throw ProtocolError("checksum differs from the image's");
  if (const Status s = reboot(); s != Status::ok)
    throw ProtocolError("reboot: " + std::string(name(s)));
}

emu::RunResult Client::run_for(std::chrono::nanoseconds limit) {
  const emu::RunResult r = board_.run_for(limit);
  if (r.stop == emu::Stop::idle) throw std::logic_error("the client runs on the fast clock only");
  stop_.reset();
  if (r.stop != emu::Stop::time) stop_ = r.stop;
  return r;
}

// Searches everything in rx_ since it was last emptied, so text that came before the call counts.
bool Client::wait_for_text(std::string_view text, std::chrono::nanoseconds limit) {
  return run_while_not([&] { return this->text().find(text) != std::string::npos; }, limit);
}

bool Client::wait_for_reset(std::chrono::nanoseconds limit) {
  // Earlier resets must not count. An index stays valid while events_ grows, where an iterator
  // might not.
  const size_t seen = events_.size();
  return run_while_not(
      [&] {
        return std::any_of(
            events_.begin() + static_cast<std::ptrdiff_t>(seen), events_.end(),
            [](const emu::Event& e) { return std::holds_alternative<emu::Reset>(e.what); });
      },
      limit);
}

std::string Client::text() const {
  return {rx_.begin(), rx_.end()};
}

std::vector<emu::Handoff> Client::handoffs() const {
  std::vector<emu::Handoff> out;
  for (const emu::Event& e : events_) {
    if (const auto* h = std::get_if<emu::Handoff>(&e.what)) out.push_back(*h);
  }
  return out;
}

// Gathers faults and chip errors since the client was made, in the order they came.
std::vector<std::string> Client::errors() const {
  std::vector<std::string> out;
  for (const emu::Event& e : events_) {
    if (std::holds_alternative<emu::Fault>(e.what) ||
        std::holds_alternative<emu::ChipError>(e.what)) {
      out.push_back(e.json());
    }
  }
  return out;
}

}  // namespace e2e
