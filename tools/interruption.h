// Ctrl-C and SIGTERM while h7load works: the signal is noted, and the work in progress stops at
// its next wait on the line with a Failure that says what was cut short.
#pragma once

#include <string>

namespace h7load {

// Notes SIGINT and SIGTERM from now on; a second one ends the process at once.
void catch_interruptions();
// Throws Failure (Exit::interrupted or Exit::terminated) naming `doing` when a signal came.
void stop_if_interrupted(const std::string& port, const std::string& doing);
bool is_interruption(const class Failure& failure);

// While one lives on this thread, a signal already noted does not stop the work: the wait for the
// board after a stop. A second signal still ends the process at once.
class FinishingUp {
 public:
  FinishingUp();
  ~FinishingUp();
  FinishingUp(const FinishingUp&) = delete;
  FinishingUp& operator=(const FinishingUp&) = delete;
};

}  // namespace h7load
