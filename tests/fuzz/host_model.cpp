#include "host_model.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <random>

#include "bootloader/bl_session.h"
#include "bootloader/board_info.h"
#include "crc_oracle.h"

namespace h7fuzz {

namespace {

using kit::host::ms;
using kit::host::us;

constexpr uint8_t REPLY_IN_SYNC = 0x12;
constexpr uint8_t REPLY_OK = 0x10;
constexpr uint8_t REPLY_FAILED = 0x11;
constexpr uint8_t REPLY_INVALID = 0x13;

constexpr uint64_t START_NS = ms(1);  // after a (re)start, before the first frame
constexpr uint64_t GAP_NS = us(20);   // between a reply and the next frame
constexpr uint64_t QUIET_NS = ms(1);  // a reply that has been quiet this long is complete
// Longer than any wait of the firmware for a byte (1000 ms) together with the work that follows
// it: a frame the board may have parsed differently has surely been answered or dropped by then.
constexpr uint64_t SETTLE_NS = ms(1300);
constexpr unsigned SYNC_ATTEMPTS = 3;

// A refusal can come before the board has read the whole frame (a program command refused at
// its length byte): the rest of the frame is then parsed as commands, which may answer after it
// (an erase in the data answers once it has run), so only a settled line ends such a reply.
bool starts_with_refusal(const std::vector<uint8_t>& reply) {
  return reply.size() >= 2 && reply[0] == REPLY_IN_SYNC &&
         (reply[1] == REPLY_FAILED || reply[1] == REPLY_INVALID);
}

const std::vector<uint8_t>& new_image_body() {
  static const std::vector<uint8_t> body = [] {
    std::vector<uint8_t> b(0x10000);
    std::mt19937 rng(2);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  }();
  return body;
}

std::string hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  for (uint8_t b : bytes) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X ", b);
    out += buf;
  }
  return out.empty() ? "nothing" : out;
}

const char* name(Kind k) {
  switch (k) {
    case Kind::sync:
      return "sync";
    case Kind::info:
      return "device info";
    case Kind::erase:
      return "erase";
    case Kind::erase_all:
      return "erase all";
    case Kind::program:
    case Kind::program_generated:
      return "program";
    case Kind::read_back:
      return "read back";
    case Kind::checksum:
      return "checksum";
    case Kind::reboot:
      return "reboot";
    case Kind::chip:
      return "identification";
    case Kind::set_baud:
      return "set baud";
    case Kind::no_reply:
      return "no-op";
    case Kind::raw:
      return "raw bytes";
    case Kind::wait:
      return "wait";
  }
  return "?";
}

uint32_t le32(const std::vector<uint8_t>& b) {
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

}  // namespace

uint8_t new_image_byte(uint32_t offset) {
  // Stack pointer at the top of DTCM, reset and other handlers inside the firmware area.
  static constexpr std::array<uint32_t, 8> vectors = {
      0x20020000, APP_BASE + 0x201, APP_BASE + 0x301, APP_BASE + 0x301, 0, 0, 0, 0};
  if (offset < 32) return static_cast<uint8_t>(vectors[offset / 4] >> (8 * (offset % 4)));
  return new_image_body()[offset % new_image_body().size()];
}

HostModel::HostModel(const Scenario& scenario, uint32_t chip_id, std::vector<std::string>& findings)
    : scenario_(scenario), chip_id_(chip_id), findings_(findings) {}

void HostModel::board_started(kit::host::Host& host) {
  const bool first = host_ == nullptr;
  host_ = &host;
  arrivals_.clear();
  delivered_.clear();
  wake_ns_.reset();
  listen_from_ns_ = 0;
  if (phase_ == Phase::done) return;
  if (phase_ == Phase::resync || phase_ == Phase::final_sync) {
    sync_attempts_ = 0;
    send(Frame{Kind::sync, {0x21, 0x20}}, START_NS);
    return;
  }
  start_frame(first ? 0 : index_ + 1, START_NS);
}

void HostModel::board_lost_power() {
  record_.exact = false;
}

void HostModel::send(const Frame& frame, uint64_t at_ns) {
  in_flight_ = frame;
  reply_.clear();
  uint64_t t = at_ns;
  for (const Timed& tb : on_the_line(frame)) {
    t += tb.delay_ns;
    arrivals_.push_back({t, tb.byte});
  }
  if (frame.kind == Kind::wait) t += frame.pause_ns;
  last_sent_ns_ = t;
  wake_ns_ = t + SETTLE_NS;
  if (frame.kind == Kind::wait) wake_ns_ = t;
}

Frame HostModel::prepared(const Frame& frame) const {
  Frame f = frame;
  // A host that found a checksum wrong sends no reboot before its next erase, pipelined or not.
  if (record_.verification_failed) f.reboot_behind = false;
  if (frame.kind != Kind::program_generated) return f;
  const uint8_t len = static_cast<uint8_t>(4 * frame.generated_words);
  f.bytes = {0x27, len};
  for (uint32_t i = 0; i < len; ++i) f.bytes.push_back(new_image_byte(offset_ + i));
  f.bytes.push_back(0x20);
  return f;
}

void HostModel::receive(uint64_t now_ns, const std::function<void(uint8_t)>& sink) {
  if (wake_ns_ && *wake_ns_ <= now_ns) {
    wake_ns_.reset();
    reply_complete(now_ns);
  }
  while (!arrivals_.empty() && arrivals_.front().at_ns <= now_ns) {
    delivered_.push_back(arrivals_.front().byte);
    sink(arrivals_.front().byte);
    arrivals_.pop_front();
  }
}

std::optional<uint64_t> HostModel::next_arrival_ns() const {
  std::optional<uint64_t> next = wake_ns_;
  if (!arrivals_.empty() && (!next || arrivals_.front().at_ns < *next)) {
    next = arrivals_.front().at_ns;
  }
  return next;
}

void HostModel::transmit(uint64_t now_ns, std::span<const uint8_t> bytes) {
  sent_.push_back({now_ns, std::vector<uint8_t>(bytes.begin(), bytes.end())});
  if (phase_ == Phase::done || now_ns < listen_from_ns_) return;
  reply_.insert(reply_.end(), bytes.begin(), bytes.end());
  const uint64_t from = std::max(now_ns, last_sent_ns_);
  const bool settled = well_formed(in_flight_) && !starts_with_refusal(reply_);
  wake_ns_ = from + (settled ? QUIET_NS : SETTLE_NS);
}

void HostModel::reply_complete(uint64_t now_ns) {
  const bool synced = reply_ == std::vector<uint8_t>{REPLY_IN_SYNC, REPLY_OK};
  switch (phase_) {
    case Phase::frames:
      sync_attempts_ = 0;
      if (judge(in_flight_, reply_)) {
        start_frame(index_ + 1, now_ns + GAP_NS);
      } else {
        resync(now_ns);
      }
      return;
    case Phase::resync:
      if (synced) {
        record_.verified_crc.reset();
        phase_ = Phase::frames;
        start_frame(index_ + 1, now_ns + GAP_NS);
      } else if (++sync_attempts_ < SYNC_ATTEMPTS) {
        resync(now_ns);
      } else {
        // The board cannot be reached: the host gives up, and the final sync reports it.
        phase_ = Phase::final_sync;
        sync_attempts_ = 0;
        send(Frame{Kind::sync, {0x21, 0x20}}, now_ns + GAP_NS);
      }
      return;
    case Phase::final_sync:
    case Phase::done:
      break;
  }
  if (synced) {
    phase_ = Phase::done;
    host_->stop();
    return;
  }
  if (++sync_attempts_ < SYNC_ATTEMPTS) {
    send(Frame{Kind::sync, {0x21, 0x20}}, now_ns + GAP_NS);
    return;
  }
  finding("a sync after the input got " + hex(reply_) + "instead of 12 10");
  phase_ = Phase::done;
  host_->stop();
}

void HostModel::resync(uint64_t now_ns) {
  phase_ = Phase::resync;
  listen_from_ns_ = now_ns + SETTLE_NS;
  send(Frame{Kind::sync, {0x21, 0x20}}, listen_from_ns_);
}

void HostModel::start_frame(size_t index, uint64_t at_ns) {
  for (index_ = index; index_ < scenario_.frames.size(); ++index_) {
    const Frame& f = scenario_.frames[index_];
    // A host that found the board's checksum wrong starts again with an erase; it never asks
    // the board to start what it could not verify.
    if (f.kind == Kind::reboot && record_.verification_failed) continue;
    send(prepared(f), at_ns);
    return;
  }
  phase_ = Phase::final_sync;
  send(Frame{Kind::sync, {0x21, 0x20}}, at_ns);
}

// The ok reply, with the chip's identification checked, or a refusal. The host checks no OTP or
// serial word, so a CRC in its place (its command byte read as a checksum) would pass for one: it
// takes neither on trust. Raw bytes have no reply the host could expect.
bool HostModel::matches(const Frame& frame, const std::vector<uint8_t>& reply, bool ok) const {
  if (reply.size() == 2 && starts_with_refusal(reply)) return true;
  switch (frame.kind) {
    case Kind::wait:
      return reply.empty();
    case Kind::raw:
      return false;
    case Kind::chip:
      if (!ok) return false;
      if (frame.bytes[0] == CMD_CHIP_ID) return le32(reply) == chip_id_;
      if (frame.bytes[0] == CMD_CHIP_TEXT)
        return reply.size() >= 6 && reply.size() == 4 + size_t{le32(reply)} + 2;
      return false;
    default:
      return ok;
  }
}

bool HostModel::judge(const Frame& frame, const std::vector<uint8_t>& answer) {
  // A reboot sent behind the frame answers last: the frame's own reply is what comes before.
  std::vector<uint8_t> reply = answer;
  if (frame.reboot_behind && reply.size() >= 2 && reply[reply.size() - 2] == REPLY_IN_SYNC) {
    reply.resize(reply.size() - 2);
  }
  const bool formed = well_formed(frame);
  const auto ok_size = ok_reply_size(frame);
  const bool refused = starts_with_refusal(reply);
  const bool ok = !refused && reply.size() >= 2 && reply[reply.size() - 2] == REPLY_IN_SYNC &&
                  reply.back() == REPLY_OK && (!ok_size || reply.size() == *ok_size);
  const bool matched = matches(frame, reply, ok);
  if (formed && record_.exact && !ok && !refused) {
    finding(std::string("the ") + name(frame.kind) + " command got " + hex(reply) +
            ", which is no reply to it");
  }

  switch (frame.kind) {
    case Kind::erase:
    case Kind::erase_all:
      if (ok) {
        record_.acknowledged.clear();
        record_.verification_failed = false;
        offset_ = 0;
        record_.exact = formed;
        return matched;
      }
      break;
    case Kind::program:
    case Kind::program_generated:
      if (ok && frame.bytes.size() >= 3) {
        record_.acknowledged.insert(record_.acknowledged.end(), frame.bytes.begin() + 2,
                                    frame.bytes.end() - 1);
        offset_ += static_cast<uint32_t>(frame.bytes.size() - 3);
      }
      break;
    case Kind::checksum:
      if (ok) {
        const uint32_t crc = le32(reply);
        const uint32_t expected = acknowledged_crc();
        if (crc == expected) {
          record_.verified_crc = crc;
          record_.verification_failed = false;
        } else {
          record_.verification_failed = true;
          if (formed && record_.exact) {
            char buf[120];
            std::snprintf(
                buf, sizeof buf,
                "the checksum command answered %08X; the %zu acknowledged bytes give %08X", crc,
                record_.acknowledged.size(), expected);
            finding(buf);
          }
        }
      }
      break;
    case Kind::sync:
      if (ok && formed) record_.verified_crc.reset();
      break;
    case Kind::reboot:
      // The call of the command loop has ended: the board starts a new one.
      if (ok) record_.exact = false;
      break;
    default:
      break;
  }
  // A refused frame's unread bytes are read as commands, and a failed write has lost data: from
  // here on the board's state is known only after the next erase.
  if (!formed || !ok) record_.exact = false;
  return matched;
}

// The board holds the image's first 32 bytes back, and an erased first word means nothing is
// held: an image that starts with 0xFFFFFFFF is counted with its first 32 bytes erased, as the
// board leaves them in flash (such an image is never startable).
uint32_t HostModel::acknowledged_crc() const {
  std::vector<uint8_t> data = record_.acknowledged;
  if (data.size() >= 4 &&
      std::all_of(data.begin(), data.begin() + 4, [](uint8_t b) { return b == 0xFF; })) {
    std::fill(data.begin(),
              data.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(data.size(), HELD_BYTES)),
              uint8_t{0xFF});
  }
  const size_t n = std::min<size_t>(data.size(), board_info.fw_size);
  return oracle::crc_erased(oracle::crc_of_flash(0, {data.data(), n}), board_info.fw_size - n);
}

void HostModel::finding(std::string what) {
  findings_.push_back(std::move(what));
}

}  // namespace h7fuzz
