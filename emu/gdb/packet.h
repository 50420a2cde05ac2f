// The remote serial protocol's framing: "$data#cs" packets with their acknowledgements, binary
// escapes, and the interrupt byte that stops the target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace emu::gdb {

// The largest packet body this end takes, announced in qSupported as PacketSize.
inline constexpr size_t PACKET_SIZE = 0x4000;

// "$" data "#" two hex digits of the modulo-256 sum of data; '#', '$', '}' and '*' in data
// escaped as '}' followed by the byte XOR 0x20.
std::string frame(std::string_view data);

// What the decoder found in the bytes from the debugger.
struct Packet {
  std::string data;  // unescaped body
};
struct BadChecksum {};  // answered '-': the debugger sends the packet again
struct Oversized {};    // a well-formed packet larger than PACKET_SIZE: refused with an error
struct Interrupt {};    // 0x03 outside a packet: stop the target
struct Ack {
  bool ok;  // '+' or '-'
};
using Input = std::variant<Packet, BadChecksum, Oversized, Interrupt, Ack>;

// Takes the byte stream in whatever pieces it arrives and yields what it holds; bytes between
// packets other than the ones above are ignored.
class Decoder {
 public:
  std::vector<Input> feed(std::span<const uint8_t> bytes);

 private:
  enum class State { idle, body, escape, check1, check2 };
  State state_ = State::idle;
  std::string body_;
  bool oversized_ = false;
  uint8_t sum_ = 0;
  uint8_t check_ = 0;
};

// Hex helpers for packet bodies.
std::string to_hex(std::span<const uint8_t> bytes);
std::string to_hex(std::string_view text);
std::optional<std::vector<uint8_t>> from_hex(std::string_view hex);
std::optional<uint64_t> hex_number(std::string_view hex);
// A 32-bit register's bytes as the target orders them (little-endian), in hex.
std::string le_hex(uint64_t value, unsigned bytes);
std::optional<uint64_t> from_le_hex(std::string_view hex);

}  // namespace emu::gdb
