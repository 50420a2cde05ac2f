// A link that plays input at given virtual times and records what the port sends.
#include <algorithm>

#include "kit/host/link.h"

namespace kit::host {

void ScriptedLink::add(uint64_t at_ns, std::vector<uint8_t> bytes, uint64_t gap_ns) {
  for (size_t i = 0; i < bytes.size(); ++i) arrivals_.push_back({at_ns + i * gap_ns, bytes[i]});
  // Keep the bytes still to come in time order; bytes due at the same time keep the order in
  // which they were added.
  std::stable_sort(arrivals_.begin() + static_cast<std::ptrdiff_t>(next_), arrivals_.end(),
                   [](const Arrival& a, const Arrival& b) { return a.at_ns < b.at_ns; });
}

std::vector<uint8_t> ScriptedLink::sent_bytes() const {
  return sent_since(0);
}

std::vector<uint8_t> ScriptedLink::sent_since(uint64_t from_ns) const {
  std::vector<uint8_t> bytes;
  for (const Sent& s : sent_) {
    if (s.at_ns >= from_ns) bytes.push_back(s.byte);
  }
  return bytes;
}

bool ScriptedLink::exhausted() const {
  return next_ == arrivals_.size();
}

void ScriptedLink::receive(uint64_t now_ns, const std::function<void(uint8_t)>& sink) {
  while (next_ < arrivals_.size() && arrivals_[next_].at_ns <= now_ns)
    sink(arrivals_[next_++].byte);
}

std::optional<uint64_t> ScriptedLink::next_arrival_ns() const {
  if (next_ == arrivals_.size()) return std::nullopt;
  return arrivals_[next_].at_ns;
}

void ScriptedLink::transmit(uint64_t now_ns, std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) sent_.push_back({now_ns, b});
  if (listener_) listener_(now_ns, bytes);
}

}  // namespace kit::host
