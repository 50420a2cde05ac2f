#include "arguments.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <numeric>

#include "util/hex.h"

namespace h7load {
namespace {

std::string trimmed(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::optional<uint64_t> parse_integer(const std::string& text) {
  std::string_view digits = text;
  int base = 10;
  if (digits.starts_with("0x") || digits.starts_with("0X")) {
    digits.remove_prefix(2);
    base = 16;
  }
  uint64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size())
    return std::nullopt;
  return value;
}

std::string number(double v) {
  std::string s = std::to_string(v);
  s.erase(s.find_last_not_of('0') + 1);
  if (s.back() == '.') s.pop_back();
  return s;
}

size_t distance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  std::iota(row.begin(), row.end(), size_t{0});
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

CLI::Validator integer_in(uint64_t low, uint64_t high, const std::string& unit, bool hex_range) {
  auto show = [hex_range](uint64_t v) { return hex_range ? util::hex(v, 0) : std::to_string(v); };
  std::string range = show(low) + " to " + show(high);
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        auto v = parse_integer(text);
        if (v && *v >= low && *v <= high) return {};
        return text + " is not " + unit + " from " + range;
      },
      show(low) + ".." + show(high));
}

CLI::Validator seconds_in(double low, double high) {
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        char* end = nullptr;
        double v = std::strtod(text.c_str(), &end);
        if (end != text.c_str() && *end == '\0' && std::isfinite(v) && v >= low && v <= high)
          return {};
        return text + " is not a number of seconds from " + number(low) + " to " + number(high);
      },
      number(low) + ".." + number(high) + " s");
}

std::optional<std::vector<uint8_t>> unescape(std::string_view text) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      bytes.push_back(static_cast<uint8_t>(text[i]));
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case 'n':
        bytes.push_back('\n');
        break;
      case 'r':
        bytes.push_back('\r');
        break;
      case 't':
        bytes.push_back('\t');
        break;
      case '\\':
        bytes.push_back('\\');
        break;
      case 'x': {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(
            text.data() + i + 1, text.data() + std::min(text.size(), i + 3), value, 16);
        if (ec != std::errc{} || end != text.data() + i + 3) return std::nullopt;
        bytes.push_back(static_cast<uint8_t>(value));
        i += 2;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return bytes;
}

std::vector<std::string> split_ports(std::string_view text) {
  std::vector<std::string> ports;
  while (!text.empty()) {
    size_t comma = text.find(',');
    if (std::string p = trimmed(text.substr(0, comma)); !p.empty()) ports.push_back(p);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
  }
  return ports;
}

std::optional<std::string> closest_command(std::string_view word,
                                           std::span<const std::string> commands) {
  std::optional<std::string> best;
  size_t best_distance = 3;
  for (const auto& c : commands) {
    if (size_t d = distance(word, c); d < best_distance) {
      best = c;
      best_distance = d;
    }
  }
  return best;
}

}  // namespace h7load
