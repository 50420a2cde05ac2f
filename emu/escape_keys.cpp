/*
 * Splits typed input into bytes to pass on and actions chosen by the key after an escape. The
 * escape state outlives a call, so the two keys may arrive in separate reads.
 */
#include "emu/escape_keys.h"

namespace emu {

namespace {

std::optional<EscapeKeys::Action> action_of(uint8_t key) {
  switch (key) {
    case 'x':
    case 'X':
    case 0x18:  // Ctrl-X
      return EscapeKeys::Action::quit;
    case 'r':
    case 'R':
    case 0x12:  // Ctrl-R
      return EscapeKeys::Action::reset;
    case EscapeKeys::ESCAPE:
      // No action: feed() then sends one literal escape byte.
      return std::nullopt;
    default:
      return EscapeKeys::Action::help;
  }
}

}  // namespace

std::vector<EscapeKeys::Piece> EscapeKeys::feed(std::span<const uint8_t> input) {
  std::vector<Piece> pieces(1);
  for (const uint8_t b : input) {
    if (!escaped_) {
      if (b == ESCAPE) {
        escaped_ = true;
      } else {
        pieces.back().bytes.push_back(b);
      }
      continue;
    }
    escaped_ = false;
    if (const auto action = action_of(b)) {
      pieces.back().then = action;
      // Later bytes go into a new piece, keeping them after the action.
      pieces.emplace_back();
    } else {
      pieces.back().bytes.push_back(ESCAPE);
    }
  }
  // Drops the empty piece left by a final action; empty input still returns one empty piece.
  if (pieces.size() > 1 && pieces.back().bytes.empty()) pieces.pop_back();
  return pieces;
}

}  // namespace emu
