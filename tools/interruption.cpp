#include "interruption.h"

#include <atomic>
#include <csignal>
#include <mutex>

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

extern "C" void note_interruption(int sig) {
  caught = sig;
}

// The scopes alive and the handlers the first of them replaced.
std::mutex scopes_lock;
int scopes = 0;
struct sigaction saved_int {
}, saved_term{};

}  // namespace

InterruptionScope::InterruptionScope() {
  std::lock_guard lock(scopes_lock);
  if (scopes++ > 0) return;
  caught = 0;
  struct sigaction sa {};
  sa.sa_handler = note_interruption;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &saved_int);
  sigaction(SIGTERM, &sa, &saved_term);
}

InterruptionScope::~InterruptionScope() {
  std::lock_guard lock(scopes_lock);
  if (--scopes > 0) return;
  sigaction(SIGINT, &saved_int, nullptr);
  sigaction(SIGTERM, &saved_term, nullptr);
  caught = 0;
}

int InterruptionScope::signal() {
  return caught;
}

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
      caught == SIGINT ? ErrorCode::interrupted : ErrorCode::terminated,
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
