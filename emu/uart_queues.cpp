// The outside end of UART7's queues.
#include "emu/uart_queues.h"

#include <algorithm>

namespace emu {

UartQueues::UartQueues(sim::Chip& chip, std::chrono::nanoseconds latency)
    : chip_(chip), latency_ns_(static_cast<uint64_t>(latency.count())) {
  chip_.on_uart_transmit(UART7_PORT, [this](uint64_t at_ns, uint8_t byte) {
    outbound_.push_back({at_ns + latency_ns_, byte});
  });
}

void UartQueues::send(uint64_t now_ns, std::span<const uint8_t> bytes) {
  inbound_.push_back({now_ns + latency_ns_, std::vector<uint8_t>(bytes.begin(), bytes.end())});
}

std::optional<uint64_t> UartQueues::next_due_ns() const {
  std::optional<uint64_t> next;
  if (!inbound_.empty()) next = inbound_.front().at_ns;
  if (!outbound_.empty())
    next = std::min(next.value_or(outbound_.front().at_ns), outbound_.front().at_ns);
  return next;
}

void UartQueues::deliver(uint64_t now_ns) {
  while (!inbound_.empty() && inbound_.front().at_ns <= now_ns) {
    chip_.uart_receive(UART7_PORT, inbound_.front().bytes);
    inbound_.pop_front();
  }
  while (!outbound_.empty() && outbound_.front().at_ns <= now_ns) {
    const Outbound o = outbound_.front();
    outbound_.pop_front();
    if (sink_) sink_(o.at_ns, o.byte);
  }
}

void UartQueues::clear() {
  inbound_.clear();
  outbound_.clear();
}

std::optional<UartQueues::Overruns> UartQueues::new_overruns() {
  const uint64_t n = chip_.uart_overruns(UART7_PORT);
  if (n == overruns_reported_) return std::nullopt;
  const Overruns o{n - overruns_reported_, n};
  overruns_reported_ = n;
  return o;
}

}  // namespace emu
