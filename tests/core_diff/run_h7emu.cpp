// Runs one of the differential test's programs on emu::Board and prints the lines it recorded
// (programs/sink_h7emu.c), then "end done", or "end stop: <reason>" when the board stopped
// before the program was done (a lockup, a fault without a handler, the time limit).
//
//   run_h7emu PROGRAM.elf [VIRTUAL_MS]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "emu/board.h"

namespace {

constexpr uint32_t OUT_AREA = 0x24000000;
constexpr uint32_t OUT_AREA_SIZE = 0x80000;
constexpr uint32_t OUT_DONE = 0x444F4E45;  // "DONE"
// The board runs in short slices: a poll of a register that never changes (SysTick's, which the
// board does not model yet) skips at most to the slice's end, so a bounded wait ends in time.
constexpr std::chrono::microseconds SLICE(10);

std::string recorded(const emu::Board& board) {
  const uint32_t length = std::min(board.read32(OUT_AREA + 4), OUT_AREA_SIZE - 8);
  std::string text(length, '\0');
  for (uint32_t i = 0; i < length; i += 4) {
    const uint32_t word = board.read32(OUT_AREA + 8 + i);
    for (uint32_t b = 0; b < 4 && i + b < length; ++b)
      text[i + b] = static_cast<char>(word >> 8 * b);
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: run_h7emu PROGRAM.elf [VIRTUAL_MS]\n");
    return 2;
  }
  try {
    const auto limit = std::chrono::milliseconds(argc == 3 ? std::stoul(argv[2]) : 5000);
    emu::Options options;
    options.firmware = argv[1];
    options.speed = emu::Speed::fast;
    emu::Board board(options);
    std::string end = "end stop: time limit";
    for (auto t = std::chrono::microseconds(0); t < limit; t += SLICE) {
      const emu::RunResult r = board.run_for(SLICE);
      if (board.read32(OUT_AREA) == OUT_DONE) {
        end = "end done";
        break;
      }
      if (r.stop != emu::Stop::time) {
        end = "end stop: " + (r.message.empty() ? std::string("board stopped") : r.message);
        break;
      }
    }
    std::fputs(recorded(board).c_str(), stdout);
    std::printf("%s\n", end.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "run_h7emu: %s\n", e.what());
    return 1;
  }
  return 0;
}
