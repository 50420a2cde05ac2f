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

// For a program that embeds h7load's commands (the Python module): catches SIGINT and SIGTERM
// while at least one scope lives, as catch_interruptions() does but without ending the process
// at a second signal; the last scope to end puts back the handlers it found and forgets the
// signal, after `signal()` has told which one came (0: none).
class InterruptionScope {
 public:
  InterruptionScope();
  ~InterruptionScope();
  InterruptionScope(const InterruptionScope&) = delete;
  InterruptionScope& operator=(const InterruptionScope&) = delete;

  static int signal();
};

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
