// h7emu: the emulated board on the command line, with UART7 on a pseudo-terminal, a TCP port
// or stdio. Exit status: 0 at the end of --duration or on --exit-on handoff, 1 on a fault that
// stops the run (or any fault with --exit-on fault), 2 on a usage or start-up error.
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>

#include "emu/board.h"
#include "emu/link.h"

namespace {

using namespace std::chrono_literals;

volatile std::sig_atomic_t stop_signal = 0;

void on_signal(int) {
  stop_signal = 1;
}

uint32_t parse_word(const std::string& s) {
  size_t used = 0;
  const unsigned long v = std::stoul(s, &used, 0);
  if (used != s.size() || v > 0xFFFFFFFFul) throw std::invalid_argument(s);
  return static_cast<uint32_t>(v);
}

std::optional<uint32_t> parse_boot_flag(const std::string& s) {
  if (s.empty()) return std::nullopt;
  if (s == "none") return 0;
  if (s == "stay") return emu::BOOT_FLAG_STAY;
  if (s == "fast") return emu::BOOT_FLAG_FAST;
  return parse_word(s);
}

std::array<uint32_t, 3> parse_uid(const std::string& s) {
  std::array<uint32_t, 3> uid{};
  size_t start = 0;
  for (unsigned i = 0; i < 3; ++i) {
    const size_t comma = s.find(',', start);
    if ((i < 2) != (comma != std::string::npos)) throw std::invalid_argument(s);
    uid[i] = parse_word(s.substr(start, comma - start));
    start = comma + 1;
  }
  return uid;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"h7emu: the h7boot board emulated, running the real firmware image"};
  emu::Options options;
  std::string firmware = options.firmware.string();
  std::string flash_file, backup_file, boot_flag, idcode, uid, events_file, exit_on;
  std::string speed = "realtime", uart7 = "pty", reset_cause = "por";
  double latency_us = 0;
  double duration_ms = 0;
  app.add_option("--firmware", firmware, "ELF or binary image for sector 0")->capture_default_str();
  app.add_option("--flash", flash_file, "keep the whole 2 MiB flash in this file (created erased)");
  app.add_option("--backup", backup_file, "keep the RTC backup registers in this file");
  app.add_option("--boot-flag", boot_flag, "RTC_BKP0R at power-on: none, stay, fast or 0xHEX");
  app.add_option("--reset-cause", reset_cause, "reset flags at power-on")
      ->check(CLI::IsMember({"por", "pin", "sw", "iwdg"}))
      ->capture_default_str();
  app.add_option("--idcode", idcode, "DBGMCU_IDC value (0xHEX)");
  app.add_option("--uid", uid, "unique device identifier: three words W0,W1,W2");
  app.add_option("--speed", speed, "realtime (paced to the real clock) or fast (never waits)")
      ->check(CLI::IsMember({"realtime", "fast"}))
      ->capture_default_str();
  app.add_option("--uart7", uart7, "pty, tcp:PORT or stdio")->capture_default_str();
  app.add_option("--latency", latency_us, "delay of every UART7 byte, both directions, in us")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--events", events_file, "write JSON-lines events to FILE (- for stdout)");
  app.add_option("--exit-on", exit_on, "end the run at the hand-off (status 0) or a fault (1)")
      ->check(CLI::IsMember({"handoff", "fault"}));
  app.add_option("--duration", duration_ms, "end the run after this much virtual time, in ms")
      ->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);

  std::unique_ptr<emu::Link> link;
  std::unique_ptr<emu::Board> board;
  std::ofstream events_out;
  std::ostream* events = nullptr;
  try {
    options.firmware = firmware;
    if (!flash_file.empty()) options.flash_file = flash_file;
    if (!backup_file.empty()) options.backup_file = backup_file;
    options.boot_flag = parse_boot_flag(boot_flag);
    options.reset_cause = reset_cause == "pin"    ? emu::ResetCause::pin
                          : reset_cause == "sw"   ? emu::ResetCause::sw
                          : reset_cause == "iwdg" ? emu::ResetCause::iwdg
                                                  : emu::ResetCause::por;
    if (!idcode.empty()) options.idcode = parse_word(idcode);
    if (!uid.empty()) options.uid = parse_uid(uid);
    options.speed = speed == "fast" ? emu::Speed::fast : emu::Speed::realtime;
    options.latency = std::chrono::nanoseconds(static_cast<int64_t>(latency_us * 1000));
    if (events_file == "-" && uart7 == "stdio") {
      throw std::runtime_error("--events - and --uart7 stdio both need stdout");
    }
    board = std::make_unique<emu::Board>(options);
    link = std::make_unique<emu::Link>(uart7);
    if (events_file == "-") {
      events = &std::cout;
    } else if (!events_file.empty()) {
      events_out.open(events_file, std::ios::trunc);
      if (!events_out) throw std::runtime_error(events_file + ": cannot write");
      events = &events_out;
    }
  } catch (const std::invalid_argument& e) {
    std::cerr << "h7emu: not a number: " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "h7emu: " << e.what() << "\n";
    return 2;
  }

  std::optional<int> exit_status;
  board->on_uart7([&](uint64_t, uint8_t byte) { link->write(std::span<const uint8_t>(&byte, 1)); });
  board->on_event([&](const emu::Event& e) {
    if (events) *events << e.json() << std::endl;
    if (exit_on == "handoff" && std::holds_alternative<emu::Handoff>(e.what)) exit_status = 0;
    if (exit_on == "fault" && std::holds_alternative<emu::Fault>(e.what)) exit_status = 1;
  });
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::signal(SIGPIPE, SIG_IGN);
  if (uart7 != "stdio") std::printf("uart7: %s\n", link->name().c_str());
  std::fflush(stdout);

  const uint64_t end_ns = duration_ms > 0 ? static_cast<uint64_t>(duration_ms * 1e6) : UINT64_MAX;
  // The link is looked at after every 50 us of virtual time, and while the board waits.
  constexpr uint64_t STEP_NS = 50'000;
  try {
    board->power_on();
    while (!stop_signal && !exit_status && board->now_ns() < end_ns) {
      const uint64_t until = std::min(end_ns, board->now_ns() + STEP_NS);
      const emu::RunResult r = board->run_until(until);
      if (r.stop == emu::Stop::fault) {
        std::cerr << "h7emu: " << r.message << "\n";
        exit_status = 1;
      }
      const auto input = link->poll(r.stop == emu::Stop::idle ? r.wait : 0ns);
      if (!input.empty()) board->uart7_send(input);
    }
  } catch (const std::exception& e) {
    std::cerr << "h7emu: " << e.what() << "\n";
    return 1;
  }
  return exit_status.value_or(0);
}
