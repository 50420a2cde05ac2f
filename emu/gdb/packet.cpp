// The remote serial protocol's framing.

#include "emu/gdb/packet.h"

namespace emu::gdb {

namespace {

// Turns reply text into checksummed packets, turns the debugger's byte stream back into packets,
// and converts between hex text and bytes or numbers. frame() builds an outgoing packet in one
// pass. Decoder::feed() is a state machine whose state, body and running sum persist between
// calls, so a packet may be split at any byte. Both directions sum the bytes as they stand on the
// wire, escapes included. The hex parsers build on digit(), whose -1 for a bad character becomes
// an empty optional.
constexpr char HEX_DIGITS[] = "0123456789abcdef";

int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string frame(std::string_view data) {
  std::string out = "$";
  uint8_t sum = 0;
  for (const char c : data) {
    // '*' is escaped too, because GDB reads it in a reply as run-length encoding. '}' (0x7d) goes
    // out as "}]" (0x7d, 0x5d), and both bytes count in the sum.
    if (c == '#' || c == '$' || c == '}' || c == '*') {
      out += '}';
      sum = static_cast<uint8_t>(sum + '}');
      const char escaped = static_cast<char>(c ^ 0x20);
      out += escaped;
      sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(escaped));
    } else {
      out += c;
      sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
    }
  }
  out += '#';
  out += HEX_DIGITS[sum >> 4];
  out += HEX_DIGITS[sum & 15];
  return out;
}

std::vector<Input> Decoder::feed(std::span<const uint8_t> bytes) {
  std::vector<Input> out;
  for (const uint8_t b : bytes) {
    const char c = static_cast<char>(b);
    switch (state_) {
      case State::idle:
        if (c == '$') {
          state_ = State::body;
          body_.clear();
          oversized_ = false;
          sum_ = 0;
        } else if (b == 0x03) {
          out.emplace_back(Interrupt{});
        } else if (c == '+' || c == '-') {
          out.emplace_back(Ack{c == '+'});
        }
        break;
      case State::body:
      case State::escape:
        // Tested before the sum is updated, so the closing '#' is not counted. Straight after '}'
        // a '#' is data and does not end the body.
        if (c == '#' && state_ == State::body) {
          state_ = State::check1;
          break;
        }
        sum_ = static_cast<uint8_t>(sum_ + b);
        if (state_ == State::body && c == '}') {
          state_ = State::escape;
          break;
        }
        // Bytes past the limit are dropped but still summed, so a packet that is too long is
        // followed to its end and a wrong checksum takes precedence over Oversized.
        if (body_.size() < PACKET_SIZE) {
          body_ += state_ == State::escape ? static_cast<char>(b ^ 0x20) : c;
        } else {
          oversized_ = true;
        }
        state_ = State::body;
        break;
      case State::check1:
        check_ = static_cast<uint8_t>(digit(c) << 4);
        state_ = digit(c) < 0 ? State::idle : State::check2;
        if (state_ == State::idle) out.emplace_back(BadChecksum{});
        break;
      case State::check2:
        state_ = State::idle;
        if (digit(c) < 0 || static_cast<uint8_t>(check_ | digit(c)) != sum_) {
          out.emplace_back(BadChecksum{});
        } else if (oversized_) {
          out.emplace_back(Oversized{});
        } else {
          out.emplace_back(Packet{std::move(body_)});
          body_.clear();
        }
        break;
    }
  }
  return out;
}

std::string to_hex(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(2 * bytes.size());
  for (const uint8_t b : bytes) {
    out += HEX_DIGITS[b >> 4];
    out += HEX_DIGITS[b & 15];
  }
  return out;
}

std::string to_hex(std::string_view text) {
  return to_hex(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::optional<std::vector<uint8_t>> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::optional<uint64_t> hex_number(std::string_view hex) {
  // Sixteen digits fill 64 bits exactly; a longer string would shift its leading digits out
  // unnoticed.
  if (hex.empty() || hex.size() > 16) return std::nullopt;
  uint64_t v = 0;
  for (const char c : hex) {
    if (digit(c) < 0) return std::nullopt;
    v = v << 4 | static_cast<uint64_t>(digit(c));
  }
  return v;
}

// Lowest byte first: le_hex(0x08000201, 4) gives "01020008".
std::string le_hex(uint64_t value, unsigned bytes) {
  std::string out;
  for (unsigned i = 0; i < bytes; ++i) {
    const auto b = static_cast<uint8_t>(value >> (8 * i));
    out += HEX_DIGITS[b >> 4];
    out += HEX_DIGITS[b & 15];
  }
  return out;
}

std::optional<uint64_t> from_le_hex(std::string_view hex) {
  const auto bytes = from_hex(hex);
  // A ninth byte would need a shift by 64, which is undefined for a 64-bit value.
  if (!bytes || bytes->empty() || bytes->size() > 8) return std::nullopt;
  uint64_t v = 0;
  for (size_t i = 0; i < bytes->size(); ++i) v |= uint64_t{(*bytes)[i]} << (8 * i);
  return v;
}

}  // namespace emu::gdb
