// What one fuzz input asks for: how the board starts (old image, boot flag, reset cause, an
// injected flash fault) and the frames a host sends it, each possibly hit by a line fault.
//
// Input layout: a header byte, fault arguments when the header names a fault, then frames until
// the input ends. Every byte sequence decodes to some scenario; arguments cut off by the end of
// the input read as 0.
//   header: bits 0-1 old image (0 none, 1 valid, 2 garbage, 3 valid), bits 2-3 boot flag (none,
//           stay, fast, another value), bit 4 watchdog reset, bits 5-7 fault (1 failing write,
//           2 failing erase, 3 power cut before an operation, 4 power cut inside one; 5 no fault,
//           and a host that pipelines: a reboot right behind every checksum and every frame a
//           line fault hits; else none), then two argument bytes for a fault.
//   frame:  low nibble the command (Kind; 14 and 15 stand for the four frames that establish
//           the host: sync and device information 1, 2 and 4), high nibble the line fault (11 drop
//           a byte, 12 flip a byte, 13 a pause before a byte, 14 the host stops part-way; 15 no
//           fault, a reboot right behind the frame; else none) with one argument byte (two for a
//           pause), then the command's own arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace h7fuzz {

enum class OldImage { none, valid, garbage };

enum class FlashFault { none, fail_program, fail_erase, cut_before, cut_inside };

struct Start {
  OldImage image = OldImage::none;
  uint32_t boot_flag = 0;
  bool watchdog = false;
  FlashFault fault = FlashFault::none;
  uint32_t fault_page = 0;       // fail_erase: a page of the firmware area
  uint32_t fault_offset = 0;     // fail_program: a flash word of the area, from APP_BASE
  uint32_t fault_operation = 0;  // cuts: the flash operation, counted from power-on
  uint32_t fault_stores = 0;     // cut_inside: stores of the torn operation that land
  bool pipelining = false;       // a reboot behind every checksum and every faulted frame
};

enum class Kind {
  sync,
  info,
  erase,
  erase_all,
  program,            // data from the input
  program_generated,  // data of the new image at the host's offset
  read_back,
  checksum,
  reboot,
  chip,  // one of the identification commands
  set_baud,
  no_reply,  // a no-op or the refused command, without EOC
  raw,       // bytes from the input, sent as they are
  wait,      // the host keeps quiet for a while
};

enum class LineFault { none, drop, flip, pause, stop };

struct Frame {
  Kind kind = Kind::sync;
  std::vector<uint8_t> bytes;  // as the host means them; program_generated fills them in play
  uint8_t generated_words = 0;
  LineFault fault = LineFault::none;
  size_t fault_at = 0;    // byte index the fault hits (taken modulo the frame's length)
  uint8_t flip_mask = 0;  // flip: XOR applied to the byte
  uint64_t pause_ns = 0;  // pause before the byte, or the quiet time of a wait
  // The reboot command follows the frame's bytes at once, sent before any answer could be seen.
  bool reboot_behind = false;
};

struct Scenario {
  Start start;
  std::vector<Frame> frames;
};

Scenario decode(std::span<const uint8_t> input);

// The frame as it reaches the line: the line fault applied, each byte with its delay before it.
struct Timed {
  uint64_t delay_ns;
  uint8_t byte;
};
std::vector<Timed> on_the_line(const Frame& frame);

// True when the board parses the frame's bytes as exactly the command the host meant, and nothing
// more comes with them.
bool well_formed(const Frame& frame);

// The length of the ok reply the command gets (data and pair); nullopt when it varies.
std::optional<size_t> ok_reply_size(const Frame& frame);

}  // namespace h7fuzz
