#include "board_port.h"

#include <algorithm>
#include <stdexcept>

namespace h7load {
namespace {

using namespace std::chrono_literals;

// Between looks at what has arrived: ten bytes at 2 Mbaud, so that a reply is taken in about
// when it is complete and the board runs in few slices.
constexpr uint64_t step_ns = 50'000;

}  // namespace

BoardPort::BoardPort(emu::Board& board) : Port("emulated board"), board_(board) {
  board_.on_uart7([this](uint64_t, uint8_t b) {
    unread_.push_back(b);
    heard_.push_back(b);
  });
}

void BoardPort::write(std::span<const uint8_t> bytes) {
  std::vector<uint8_t> frame(bytes.begin(), bytes.end());
  if (line_) line_(frame);
  heard_.clear();
  stop_.reset();
  board_.uart7_send(frame);
}

size_t BoardPort::read(std::span<uint8_t> buffer, std::chrono::milliseconds limit) {
  const uint64_t deadline =
      board_.now_ns() + uint64_t(std::max<int64_t>(0, limit.count())) * 1'000'000;
  while (unread_.empty() && board_.now_ns() < deadline)
    run_to(std::min(deadline, board_.now_ns() + step_ns));
  const size_t n = std::min(buffer.size(), unread_.size());
  std::copy_n(unread_.begin(), n, buffer.begin());
  unread_.erase(unread_.begin(), unread_.begin() + std::ptrdiff_t(n));
  return n;
}

std::chrono::steady_clock::time_point BoardPort::now() const {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(board_.now_ns()));
}

void BoardPort::pause(std::chrono::milliseconds duration) {
  const uint64_t until = board_.now_ns() + uint64_t(duration.count()) * 1'000'000;
  while (board_.now_ns() < until) run_to(until);
}

emu::RunResult BoardPort::run_for(std::chrono::nanoseconds limit) {
  stop_.reset();
  return run_to(board_.now_ns() + uint64_t(limit.count()));
}

bool BoardPort::run_until(const std::function<bool()>& done, std::chrono::nanoseconds limit) {
  stop_.reset();
  const uint64_t deadline = board_.now_ns() + uint64_t(limit.count());
  while (!done()) {
    if (board_.now_ns() >= deadline) return false;
    if (run_to(std::min(deadline, board_.now_ns() + step_ns)).stop != emu::Stop::time)
      return done();
  }
  return true;
}

emu::RunResult BoardPort::run_to(uint64_t t_ns) {
  const emu::RunResult r = board_.run_until(t_ns);
  if (r.stop == emu::Stop::idle)
    throw std::logic_error("a board port needs a board on the fast clock (emu::Speed::fast)");
  if (r.stop != emu::Stop::time && !stop_) stop_ = r.stop;
  return r;
}

}  // namespace h7load
