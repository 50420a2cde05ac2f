// h7emu's GDB remote server.

#include "emu/gdb/server.h"

namespace emu::gdb {

Server::Server(Board& board, uint16_t port, bool wait) : tcp_(port), session_(board, wait) {}

std::string Server::name() const {
  return "tcp:127.0.0.1:" + std::to_string(port());
}

void Server::send(const std::string& payload) {
  const std::string f = frame(payload);
  tcp_.send(std::span(reinterpret_cast<const uint8_t*>(f.data()), f.size()));
}

void Server::poll(std::chrono::milliseconds wait) {
  const auto now = std::chrono::steady_clock::now();
  if (wait.count() == 0 && now - last_poll_ < POLL_GAP) return;
  last_poll_ = now;
  TcpPort::Got got = tcp_.poll(wait);
  if (got.connected) {
    decoder_ = Decoder{};
    session_.attach();
  }
  // With acknowledgements on, GDB sends a packet again when its acknowledgement is late (it
  // does so at once at connection): a copy that came in the same read as the packet before it,
  // before anything was answered, is that and not a new command.
  const std::string* previous = nullptr;
  const std::vector<Input> inputs = decoder_.feed(got.bytes);
  for (const Input& in : inputs) {
    if (std::holds_alternative<Interrupt>(in)) {
      if (!session_.halted()) send(session_.interrupt());
    } else if (std::holds_alternative<BadChecksum>(in)) {
      if (!session_.no_ack()) tcp_.send(std::span(reinterpret_cast<const uint8_t*>("-"), 1));
    } else if (std::holds_alternative<Oversized>(in)) {
      if (!session_.no_ack()) tcp_.send(std::span(reinterpret_cast<const uint8_t*>("+"), 1));
      send("E02");
    } else if (const auto* p = std::get_if<Packet>(&in)) {
      if (!session_.no_ack() && previous != nullptr && *previous == p->data) continue;
      previous = &p->data;
      // The acknowledgement of QStartNoAckMode itself is still sent.
      if (!session_.no_ack()) tcp_.send(std::span(reinterpret_cast<const uint8_t*>("+"), 1));
      for (const std::string& reply : session_.handle(p->data)) send(reply);
      if (session_.killed()) tcp_.disconnect();
    }
  }
  if (got.disconnected && !session_.killed()) session_.detach();
}

bool Server::stopped(const RunResult& r) {
  if (session_.halted() || !session_.may_stop(r)) return false;
  std::vector<std::string> console;
  const std::optional<std::string> reply = session_.stopped(r, console);
  if (!reply) return false;
  if (tcp_.connected()) {
    for (const std::string& line : console) send(line);
    send(*reply);
  }
  return true;
}

}  // namespace emu::gdb
