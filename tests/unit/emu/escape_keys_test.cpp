// The terminal's escape key: what reaches UART7 and what the keys ask for, in typed order.
#include "emu/escape_keys.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace emu {
namespace {

using Action = EscapeKeys::Action;
using Piece = EscapeKeys::Piece;

std::vector<uint8_t> bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

struct Row {
  const char* name;
  std::vector<std::string> typed;  // one feed() each
  std::vector<Piece> pieces;       // all feeds' pieces, in order
};

// googletest finds this overload by argument-dependent lookup, so a failure prints the row's name
// in place of its raw bytes.
void PrintTo(const Row& row, std::ostream* os) {
  *os << row.name;
}

class Escape : public ::testing::TestWithParam<Row> {};

TEST_P(Escape, SplitsBytesAndActions) {
  // One object serves the whole row, because an escape that ends one feed must still apply to the
  // first byte of the next: "a\x01" then "rb" gives a, a reset, then b.
  EscapeKeys keys;
  std::vector<Piece> got;
  for (const std::string& t : GetParam().typed) {
    for (Piece& p : keys.feed(bytes(t))) {
      // Drops pieces with neither bytes nor action, so the rows need not say where feed() returns
      // an empty piece.
      if (!p.bytes.empty() || p.then) got.push_back(std::move(p));
    }
  }
  EXPECT_EQ(got, GetParam().pieces);
}

// Literals are split after \x01 where a hex digit follows, since \x01b would be read as the single
// character 0x1B.
INSTANTIATE_TEST_SUITE_P(
    Keys, Escape,
    ::testing::ValuesIn(std::vector<Row>{
        {"PlainBytesPass", {"\x21\x20 hello\x12"}, {{bytes("\x21\x20 hello\x12"), {}}}},
        {"QuitAfterBytes", {"ab\x01xcd"}, {{bytes("ab"), Action::quit}, {bytes("cd"), {}}}},
        {"QuitUpperAndControl", {"\x01X\x01\x18"}, {{{}, Action::quit}, {{}, Action::quit}}},
        {"ResetKeys",
         {"\x01r\x01R\x01\x12"},
         {{{}, Action::reset}, {{}, Action::reset}, {{}, Action::reset}}},
        {"DoubledEscapeSendsOne",
         {"a\x01\x01"
          "b"},
         {{bytes("a\x01"
                 "b"),
           {}}}},
        {"EscapeSplitAcrossReads",
         {"a\x01", "rb"},
         {{bytes("a"), {}}, {{}, Action::reset}, {bytes("b"), {}}}},
        {"OtherKeyAsksForHelp",
         {"\x01q"
          "z"},
         {{{}, Action::help}, {bytes("z"), {}}}},
    }),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace emu
