// What h7load makes of its command line before any board is reached: numbers checked against
// their ranges, port lists, and the command meant by a misspelt word.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace h7load {

// Accepts a decimal (or, for integers, 0x hexadecimal) number from `low` to `high`; anything
// else, NaN and infinities included, is refused with the range named in `unit` (in hex with
// `hex_range`).
CLI::Validator integer_in(uint64_t low, uint64_t high, const std::string& unit,
                          bool hex_range = false);
CLI::Validator seconds_in(double low, double high);

// The bytes of `text` with the escapes \n, \r, \t, \\ and \xHH; nullopt for another escape or
// a cut-off one.
std::optional<std::vector<uint8_t>> unescape(std::string_view text);

// Ports separated by commas, with the spaces around each removed and empty entries dropped.
std::vector<std::string> split_ports(std::string_view text);

// The command among `commands` that `word` most likely misspells (at most two letters off).
std::optional<std::string> closest_command(std::string_view word,
                                           std::span<const std::string> commands);

}  // namespace h7load
