// The one error type of h7load: what went wrong, where, what to try, and the exit status it
// stands for.
#pragma once

#include <stdexcept>
#include <string>

#include "util/json.h"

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

class Failure : public std::runtime_error {
 public:
  Failure(Exit exit, const std::string& what, std::string hint = {}, JsonObject details = {})
      : std::runtime_error(what),
        exit_(exit),
        hint_(std::move(hint)),
        details_(std::move(details)) {}

  Exit exit() const { return exit_; }
  // What the user can try; empty when there is nothing useful to say.
  const std::string& hint() const { return hint_; }
  // Fields the JSON result of the failure carries besides the error (a mismatch's CRCs).
  const JsonObject& details() const { return details_; }

 private:
  Exit exit_;
  std::string hint_;
  JsonObject details_;
};

}  // namespace h7load
