// The one error type of h7load: what went wrong, where, what to try, the stable error code that
// names the kind of failure for scripts, and the exit status that code stands for.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "util/json.h"
#include "util/names.h"

namespace h7load {

using util::JsonObject;

// Process exit statuses; a run over several boards ends with the worst (largest) of them.
enum class Exit : int {
  done = 0,           // everything asked for was done
  board = 1,          // the board refused or failed a command, or its flash did not verify
  usage = 2,          // bad arguments or a bad image file
  no_answer = 3,      // no port, or no answer from the board
  interrupted = 130,  // stopped by SIGINT (Ctrl-C)
  terminated = 143,   // stopped by SIGTERM
};

// What kind of failure it was, by a word that stays the same across releases; each code has one
// exit status.
enum class ErrorCode {
  bad_argument,         // an option, a port's name or kind, an output file
  bad_image,            // an image file that cannot be read or does not fit
  image_not_startable,  // an image the bootloader would not start, without --force
  no_port,              // the port does not exist or cannot be opened or reached
  port_in_use,          // another program or host holds the port
  line_shared,          // another program on the line takes the board's replies
  line_gone,            // the line closed under a command
  no_answer,            // the board did not answer, or answered no sync
  refused,              // the board answered a command with invalid
  failed,               // the board answered a command with failed
  unexpected_answer,    // the board answered something that is no answer of the protocol
  wrong_board,          // another board type, protocol revision or firmware area
  did_not_verify,       // the board's flash differs from the image
  not_started,          // the bootloader still answers after a reboot into a startable image
  stopped,              // the caller's progress callback (Python) stopped the work
  internal,             // an unexpected error inside h7load
  interrupted,          // SIGINT (Ctrl-C)
  terminated,           // SIGTERM
};
inline constexpr util::Names<ErrorCode, 18> error_code_names{{
    {"bad_argument", ErrorCode::bad_argument},
    {"bad_image", ErrorCode::bad_image},
    {"image_not_startable", ErrorCode::image_not_startable},
    {"no_port", ErrorCode::no_port},
    {"port_in_use", ErrorCode::port_in_use},
    {"line_shared", ErrorCode::line_shared},
    {"line_gone", ErrorCode::line_gone},
    {"no_answer", ErrorCode::no_answer},
    {"refused", ErrorCode::refused},
    {"failed", ErrorCode::failed},
    {"unexpected_answer", ErrorCode::unexpected_answer},
    {"wrong_board", ErrorCode::wrong_board},
    {"did_not_verify", ErrorCode::did_not_verify},
    {"not_started", ErrorCode::not_started},
    {"stopped", ErrorCode::stopped},
    {"internal", ErrorCode::internal},
    {"interrupted", ErrorCode::interrupted},
    {"terminated", ErrorCode::terminated},
}};

// The exit status a failure of kind `code` ends the process with.
constexpr Exit exit_of(ErrorCode code) {
  switch (code) {
    case ErrorCode::bad_argument:
    case ErrorCode::bad_image:
    case ErrorCode::image_not_startable:
      return Exit::usage;
    case ErrorCode::no_port:
    case ErrorCode::port_in_use:
    case ErrorCode::line_shared:
    case ErrorCode::line_gone:
    case ErrorCode::no_answer:
      return Exit::no_answer;
    case ErrorCode::interrupted:
      return Exit::interrupted;
    case ErrorCode::terminated:
      return Exit::terminated;
    case ErrorCode::refused:
    case ErrorCode::failed:
    case ErrorCode::unexpected_answer:
    case ErrorCode::wrong_board:
    case ErrorCode::did_not_verify:
    case ErrorCode::not_started:
    case ErrorCode::stopped:
    case ErrorCode::internal:
      break;
  }
  return Exit::board;
}

class Failure : public std::runtime_error {
 public:
  Failure(ErrorCode code, const std::string& what, std::string hint = {}, JsonObject details = {})
      : std::runtime_error(what),
        code_(code),
        hint_(std::move(hint)),
        details_(std::move(details)) {}

  // The same failure told by `what` instead: a message that adds where it happened.
  Failure reworded(const std::string& what) const {
    Failure f(code_, what, hint_, details_);
    f.offset_ = offset_;
    return f;
  }
  // Marks the failure as one at `offset` into the firmware area, unless it has an offset.
  Failure& at(uint32_t offset) {
    if (!offset_) offset_ = offset;
    return *this;
  }

  ErrorCode code() const { return code_; }
  // Where in the firmware area a program or read-back failure happened.
  std::optional<uint32_t> offset() const { return offset_; }
  Exit exit() const { return exit_of(code_); }
  // What the user can try; empty when there is nothing useful to say.
  const std::string& hint() const { return hint_; }
  // Fields the JSON result of the failure carries besides the error (a mismatch's CRCs).
  const JsonObject& details() const { return details_; }

 private:
  ErrorCode code_;
  std::string hint_;
  JsonObject details_;
  std::optional<uint32_t> offset_;
};

}  // namespace h7load
