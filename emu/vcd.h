// A waveform of the emulated board as a Value Change Dump (IEEE 1364), which GTKWave and other
// viewers open: the LED pin, UART7's TX and RX lines bit by bit at the rate the UART runs at,
// each flash bank's busy state, and the pending and active state of the UART7 and TIM5
// interrupts, in nanoseconds of virtual time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "emu/board.h"

namespace emu {

class VcdWriter {
 public:
  // Writes the header; throws std::runtime_error naming the file when it cannot be written.
  explicit VcdWriter(const std::filesystem::path& file);

  // The board's waveform sinks, feeding this file (Board::on_waves).
  Board::Waves waves();
  // The LED as the board's events tell it.
  void led(uint64_t at_ns, bool lit);
  // Writes every change still held, and the end time; false when the file could not be written.
  bool finish(uint64_t end_ns);

 private:
  // A change is held until no later report can come before it: the board reports each change
  // at most LAG_NS after the moment it happens (a UART frame's bits ahead of it).
  static constexpr uint64_t LAG_NS = 100'000'000;

  void change(uint64_t at_ns, char id, char value);
  void flush(uint64_t before_ns);

  std::ofstream out_;
  std::multimap<uint64_t, std::pair<char, char>> held_;  // in time order, equal times as reported
  std::map<char, char> level_;                           // the value last written of each signal
  uint64_t latest_ns_ = 0;
  uint64_t written_ns_ = 0;
};

}  // namespace emu
