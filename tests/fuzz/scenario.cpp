#include "scenario.h"

#include "bootloader/bl_session.h"
#include "bootloader/board_info.h"
#include "common/stm32_util.h"
#include "hw/regs.h"
#include "kit/host/host.h"

namespace h7fuzz {

namespace {

using kit::host::ms;
using kit::host::sec;
using kit::host::us;

constexpr uint64_t BYTE_NS = us(5);  // back to back at 2 Mbaud

// Each just past one of the firmware's time limits (EOC 2 ms, length 50 ms, program EOC 200 ms,
// data and parameter 1000 ms) or past the resident timeout of 10 s.
constexpr uint64_t PAUSES[] = {us(2500), ms(55), ms(210), ms(1001)};
constexpr uint64_t WAITS[] = {ms(3), ms(60), ms(1100), sec(11)};

constexpr uint32_t RATES[] = {115200, 921600, 2000000, 57600, 0, 7000000, 1000, 0xFFFFFFFF};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}
  bool done() const { return at_ >= in_.size(); }
  uint8_t byte() { return at_ < in_.size() ? in_[at_++] : 0; }
  std::vector<uint8_t> bytes(size_t n) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < n; ++i) out.push_back(byte());
    return out;
  }

 private:
  std::span<const uint8_t> in_;
  size_t at_ = 0;
};

void append(std::vector<uint8_t>& to, std::initializer_list<uint8_t> bytes) {
  to.insert(to.end(), bytes);
}

void append_word(std::vector<uint8_t>& to, uint32_t w) {
  append(to, {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w >> 16),
              static_cast<uint8_t>(w >> 24)});
}

Start decode_start(Reader& r) {
  const uint8_t h = r.byte();
  Start s;
  static constexpr OldImage images[] = {OldImage::none, OldImage::valid, OldImage::garbage,
                                        OldImage::valid};
  static constexpr uint32_t flags[] = {0, BOOT_FLAG_STAY, BOOT_FLAG_FAST, 0xB0070003};
  s.image = images[h & 3];
  s.boot_flag = flags[(h >> 2) & 3];
  s.watchdog = (h >> 4) & 1;
  static constexpr FlashFault faults[] = {FlashFault::none,       FlashFault::fail_program,
                                          FlashFault::fail_erase, FlashFault::cut_before,
                                          FlashFault::cut_inside, FlashFault::none,
                                          FlashFault::none,       FlashFault::none};
  s.fault = faults[h >> 5];
  s.pipelining = (h >> 5) == 5;
  if (s.fault == FlashFault::none) return s;
  const uint32_t a = r.byte();
  const uint32_t b = r.byte();
  const uint32_t arg = a | (b << 8);
  constexpr uint32_t AREA_PAGES = board_info.fw_size / FLASH_SECTOR_SIZE;
  s.fault_page = 1 + a % AREA_PAGES;
  s.fault_offset = 32 * (arg % (board_info.fw_size / 32));
  s.fault_operation = arg % 1024;
  s.fault_stores = 1 + b % 7;
  return s;
}

Frame simple(Kind kind, std::vector<uint8_t> bytes) {
  Frame f;
  f.kind = kind;
  f.bytes = std::move(bytes);
  return f;
}

// The frames one opcode stands for.
std::vector<Frame> decode_frames(uint8_t op, Reader& r) {
  switch (op & 0x0F) {
    case 0:
      return {simple(Kind::sync, {0x21, EOC})};
    case 1:
      return {simple(Kind::info, {0x22, r.byte(), EOC})};
    case 2:
      return {simple(Kind::erase, {0x23, EOC})};
    case 3:
      return {simple(Kind::erase_all, {0x40, EOC})};
    case 4: {
      const uint8_t len = r.byte();
      Frame f = simple(Kind::program, {0x27, len});
      auto data = r.bytes(len);
      f.bytes.insert(f.bytes.end(), data.begin(), data.end());
      f.bytes.push_back(EOC);
      return {f};
    }
    case 5: {
      Frame f = simple(Kind::program_generated, {});
      f.generated_words = r.byte() % 64;
      return {f};
    }
    case 6:
      return {simple(Kind::read_back, {0x28, r.byte(), EOC})};
    case 7:
      return {simple(Kind::checksum, {0x29, EOC})};
    case 8:
      return {simple(Kind::reboot, {0x30, EOC})};
    case 9: {
      const uint8_t which = r.byte();
      static constexpr uint8_t cmds[] = {0x2A, 0x37, 0x2B, 0x2C, 0x2E};
      const uint8_t cmd = cmds[which % 5];
      std::vector<uint8_t> bytes = {cmd};
      if (cmd == 0x2A || cmd == 0x37 || cmd == 0x2B) {
        const uint8_t index = r.byte();
        append_word(bytes, (which & 0x80) ? index : 4u * (index % 8));
      }
      bytes.push_back(EOC);
      return {simple(Kind::chip, bytes)};
    }
    case 10: {
      std::vector<uint8_t> bytes = {0x33};
      append_word(bytes, RATES[r.byte() % 8]);
      bytes.push_back(EOC);
      return {simple(Kind::set_baud, bytes)};
    }
    case 11: {
      static constexpr uint8_t cmds[] = {0x31, 0x35, 0x34};
      return {simple(Kind::no_reply, {cmds[r.byte() % 3]})};
    }
    case 12:
      return {simple(Kind::raw, r.bytes(1 + r.byte() % 16))};
    case 13: {
      Frame f = simple(Kind::wait, {});
      f.pause_ns = WAITS[r.byte() % 4];
      return {f};
    }
    default:
      return {simple(Kind::sync, {0x21, EOC}), simple(Kind::info, {0x22, 1, EOC}),
              simple(Kind::info, {0x22, 2, EOC}), simple(Kind::info, {0x22, 4, EOC})};
  }
}

}  // namespace

Scenario decode(std::span<const uint8_t> input) {
  Reader r(input);
  Scenario s;
  s.start = decode_start(r);
  while (!r.done()) {
    const uint8_t op = r.byte();
    LineFault fault = LineFault::none;
    bool reboot_behind = false;
    switch (op >> 4) {
      case 11:
        fault = LineFault::drop;
        break;
      case 12:
        fault = LineFault::flip;
        break;
      case 13:
        fault = LineFault::pause;
        break;
      case 14:
        fault = LineFault::stop;
        break;
      case 15:
        reboot_behind = true;
        break;
      default:
        break;
    }
    size_t at = 0;
    uint8_t mask = 0;
    uint64_t pause = 0;
    if (fault != LineFault::none) {
      const uint8_t arg = r.byte();
      at = arg;
      mask = static_cast<uint8_t>(arg | 1);
      if (fault == LineFault::pause) pause = PAUSES[r.byte() % 4];
    }
    for (Frame& f : decode_frames(op, r)) {
      f.fault = fault;
      f.fault_at = at;
      f.flip_mask = mask;
      if (fault == LineFault::pause) f.pause_ns = pause;
      f.reboot_behind = reboot_behind || (s.start.pipelining &&
                                          (fault != LineFault::none || f.kind == Kind::checksum));
      s.frames.push_back(std::move(f));
    }
  }
  return s;
}

std::vector<Timed> on_the_line(const Frame& frame) {
  std::vector<Timed> out;
  const size_t n = frame.bytes.size();
  const size_t at = n == 0 ? 0 : frame.fault_at % n;
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = frame.bytes[i];
    uint64_t delay = BYTE_NS;
    if (i == at) {
      if (frame.fault == LineFault::drop) continue;
      // The host stops part-way: nothing more of the frame, nor a reboot behind it.
      if (frame.fault == LineFault::stop) return out;
      if (frame.fault == LineFault::flip) b ^= frame.flip_mask;
      if (frame.fault == LineFault::pause) delay = frame.pause_ns;
    }
    out.push_back({delay, b});
  }
  if (frame.reboot_behind) {
    out.push_back({BYTE_NS, CMD_REBOOT});
    out.push_back({BYTE_NS, EOC});
  }
  return out;
}

bool well_formed(const Frame& frame) {
  if (frame.fault != LineFault::none || frame.reboot_behind) return false;
  switch (frame.kind) {
    case Kind::raw:
    case Kind::wait:
      return false;
    case Kind::program:
    case Kind::program_generated:
      return frame.bytes.size() >= 3 && frame.bytes[1] % 4 == 0;
    default:
      return true;
  }
}

std::optional<size_t> ok_reply_size(const Frame& frame) {
  constexpr size_t PAIR = 2;
  switch (frame.kind) {
    case Kind::info: {
      const uint8_t p = frame.bytes[1];
      return p == 5 ? 16 + PAIR : 4 + PAIR;
    }
    case Kind::read_back:
      return frame.bytes[1] + PAIR;
    case Kind::checksum:
      return 4 + PAIR;
    case Kind::chip:
      if (frame.bytes[0] == 0x2E) return std::nullopt;
      return 4 + PAIR;
    default:
      return PAIR;
  }
}

}  // namespace h7fuzz
