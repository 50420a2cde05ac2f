// The escape key of h7emu's terminal (--uart7 stdio on a terminal), as terminal emulators have
// it: Ctrl-A, then X quits and R presses the board's reset button; Ctrl-A Ctrl-A sends one
// Ctrl-A to UART7. Any other key after Ctrl-A is taken by neither and asks for the key list.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace emu {

class EscapeKeys {
 public:
  static constexpr uint8_t ESCAPE = 0x01;  // Ctrl-A
  // What h7emu says at start, without a line end.
  static constexpr const char* HELP =
      "Ctrl-A X quits, Ctrl-A R resets the board, Ctrl-A Ctrl-A sends Ctrl-A";

  enum class Action { quit, reset, help };
  // Bytes for UART7, then the action that follows them (none for the last piece).
  struct Piece {
    std::vector<uint8_t> bytes;
    std::optional<Action> then;
    bool operator==(const Piece&) const = default;
  };

  // Splits typed input into bytes for UART7 and the actions between them, in the order typed.
  // A Ctrl-A that ends one call pairs with the first byte of the next.
  std::vector<Piece> feed(std::span<const uint8_t> input);

 private:
  bool escaped_ = false;
};

}  // namespace emu
