/*
 * Builds the fallback firmware paths and a random 96-bit identifier. The paths are only composed,
 * not checked for existence, so the caller has to try them in order.
 */
#include "emu/cli_defaults.h"

#include <unistd.h>

#include <chrono>
#include <random>

namespace emu {

// An empty executable path leaves just the two relative entries.
std::vector<std::filesystem::path> firmware_candidates(const std::filesystem::path& executable) {
  std::vector<std::filesystem::path> found;
  if (!executable.empty()) {
    const auto bin = executable.parent_path();
    found.push_back((bin / "../../target/h7boot.elf").lexically_normal());
    found.push_back((bin / "../share/h7boot/h7boot.elf").lexically_normal());
  }
  found.emplace_back("build/target/h7boot.elf");
  found.emplace_back("h7boot.elf");
  return found;
}

std::array<uint32_t, 3> unique_uid() {
  std::random_device device;
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  // Process id and clock are mixed in, so the seed does not rest on random_device alone.
  std::seed_seq seed{device(), device(), static_cast<unsigned>(getpid()),
                     static_cast<unsigned>(now), static_cast<unsigned>(now >> 32)};
  std::mt19937 draw(seed);
  const auto in = [&draw](uint32_t lo, uint32_t hi) {
    return std::uniform_int_distribution<uint32_t>(lo, hi)(draw);
  };
  constexpr char LOT_CHARS[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  uint32_t lot[7];
  // The bounds are inclusive and sizeof counts the terminator: 37 - 2 = 35, the index of 'Z'.
  for (uint32_t& c : lot) c = static_cast<uint8_t>(LOT_CHARS[in(0, sizeof LOT_CHARS - 2)]);
  const uint32_t x = in(1, 250), y = in(1, 250), wafer = in(1, 25);
  // With x = 1 and y = 2 the first word is 0x00020001.
  return {y << 16 | x, wafer | lot[0] << 8 | lot[1] << 16 | lot[2] << 24,
          lot[3] | lot[4] << 8 | lot[5] << 16 | lot[6] << 24};
}

}  // namespace emu
