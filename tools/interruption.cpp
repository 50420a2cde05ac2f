#include "interruption.h"

#include <atomic>
#include <csignal>

#include "failure.h"

namespace h7load {
namespace {

// Read by every board's thread and written by the handler: a lock-free atomic serves both.
std::atomic<int> caught{0};
static_assert(std::atomic<int>::is_always_lock_free);

thread_local bool finishing_up = false;

extern "C" void on_interruption(int sig) {
  if (caught.exchange(sig) != 0) {
    std::signal(sig, SIG_DFL);
    std::raise(sig);
  }
}

}  // namespace

void catch_interruptions() {
  struct sigaction sa {};
  sa.sa_handler = on_interruption;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: a wait on the line returns early and finds the signal.
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

void stop_if_interrupted(const std::string& port, const std::string& doing) {
  if (!caught || finishing_up) return;
  throw Failure(
      caught == SIGINT ? Exit::interrupted : Exit::terminated,
      port + ": " + (caught == SIGINT ? "interrupted" : "terminated") + " during " + doing);
}

FinishingUp::FinishingUp() {
  finishing_up = true;
}

FinishingUp::~FinishingUp() {
  finishing_up = false;
}

bool is_interruption(const Failure& failure) {
  return failure.exit() == Exit::interrupted || failure.exit() == Exit::terminated;
}

}  // namespace h7load
