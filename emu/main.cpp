// h7emu: the emulated board on the command line, with UART7 on a pseudo-terminal, a TCP port
// or stdio. Exit status: 0 at the end of --duration, on --exit-on handoff, the quit key, a
// debugger's kill, SIGINT, SIGTERM or SIGQUIT; 1 on a fault that stops the run (or any fault with
// --exit-on fault) or a run error; 2 on a usage or start-up error. SIGHUP presses the board's
// reset button.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <set>

#include "emu/board.h"
#include "emu/cli_defaults.h"
#include "emu/escape_keys.h"
#include "emu/gdb/server.h"
#include "emu/link.h"
#include "emu/vcd.h"
#include "util/cli_errors.h"
#include "util/cli_names.h"
#include "util/format.h"
#include "util/hex.h"

namespace {

using namespace std::chrono_literals;

volatile std::sig_atomic_t stop_signal = 0;
volatile std::sig_atomic_t reset_signal = 0;

extern "C" void on_signal(int sig) {
  if (sig == SIGHUP) {
    reset_signal = 1;
  } else {
    stop_signal = 1;
  }
}

// A finite number from lo to hi, lo itself excluded when lo_open; the message names the range.
CLI::Validator number_in(double lo, double hi, bool lo_open, const std::string& unit) {
  const std::string range =
      util::format("%.0f %s %s <= %.0f", lo, lo_open ? "<" : "<=", unit.c_str(), hi);
  return CLI::Validator(
      [=](std::string& s) -> std::string {
        char* end = nullptr;
        const double v = std::strtod(s.c_str(), &end);
        const bool in = !s.empty() && *end == '\0' && std::isfinite(v) && v <= hi &&
                        (lo_open ? v > lo : v >= lo);
        return in ? std::string() : s + " is not in the range " + range;
      },
      range);
}

std::optional<uint32_t> parse_word(const std::string& s) {
  if (s.empty() || s.front() == '-' || s.front() == '+' || std::isspace(s.front())) return {};
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (*end != '\0' || errno != 0 || v > 0xFFFFFFFFull) return {};
  return static_cast<uint32_t>(v);
}

// The words --boot-flag takes besides a number.
constexpr util::Names<uint32_t, 3> BOOT_FLAG_NAMES{
    {{"none", 0}, {"stay", emu::BOOT_FLAG_STAY}, {"fast", emu::BOOT_FLAG_FAST}}};

uint32_t parse_boot_flag(const std::string& s) {
  for (const auto& [name, flag] : BOOT_FLAG_NAMES) {
    if (s == name) return flag;
  }
  if (const auto v = parse_word(s)) return *v;
  throw std::runtime_error("--boot-flag: '" + s + "' is not none, stay, fast or a 32-bit number");
}

std::array<uint32_t, 3> parse_uid(const std::string& s) {
  std::array<uint32_t, 3> uid{};
  size_t start = 0;
  for (unsigned i = 0; i < 3; ++i) {
    const size_t comma = s.find(',', start);
    const auto word = (i < 2) == (comma != std::string::npos)
                          ? parse_word(s.substr(start, comma - start))
                          : std::nullopt;
    if (!word) throw std::runtime_error("--uid: '" + s + "' is not three 32-bit numbers W0,W1,W2");
    uid[i] = *word;
    start = comma + 1;
  }
  return uid;
}

std::filesystem::path executable() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec);
}

std::filesystem::path default_firmware() {
  const auto candidates = emu::firmware_candidates(executable());
  std::string looked;
  for (const auto& c : candidates) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(c, ec)) return c;
    looked += (looked.empty() ? "" : ", ") + c.string();
  }
  throw std::runtime_error("no firmware image at " + looked +
                           "; build it (cmake --preset target && cmake --build --preset target) "
                           "or name one with --firmware ELF|BIN");
}

std::string hex_words(const std::array<uint32_t, 3>& w) {
  return util::hex(w[0]) + "," + util::hex(w[1]) + "," + util::hex(w[2]);
}

enum class ExitOn { handoff, fault };
constexpr util::Names<ExitOn, 2> EXIT_ON_NAMES{
    {{"handoff", ExitOn::handoff}, {"fault", ExitOn::fault}}};
constexpr util::Names<emu::Speed, 2> SPEED_NAMES{
    {{"realtime", emu::Speed::realtime}, {"fast", emu::Speed::fast}}};

// Everything the command line says; board_options() checks the words and makes the board's options
// of them.
struct CommandLine {
  emu::ResetCause reset_cause = emu::ResetCause::por;
  emu::Speed speed = emu::Speed::realtime;
  emu::Hse hse = emu::Hse::crystal;
  std::string firmware, flash_file, backup_file, events_file, vcd_file;
  // Given empty, they are refused: empty is no value.
  std::optional<std::string> boot_flag, idcode, uid;
  std::string uart7 = "pty";
  double latency_us = 0;
  double duration_ms = 0;
  std::optional<ExitOn> exit_on;
  std::optional<uint16_t> gdb_port;
  bool gdb_wait = false;
};

void add_options(CLI::App& app, CommandLine& c) {
  app.add_option("--firmware", c.firmware,
                 "ELF or binary image for sector 0 (default: h7boot.elf of the build or install "
                 "tree beside h7emu, else build/target/h7boot.elf or h7boot.elf here)");
  app.add_option("--flash", c.flash_file,
                 "the whole 2 MiB flash kept in this file, written at each flash operation "
                 "(created erased)");
  app.add_option("--backup", c.backup_file, "the RTC backup registers kept in this file");
  app.add_option("--boot-flag", c.boot_flag, "RTC_BKP0R at power-on: none, stay, fast or 0xHEX");
  util::by_name(app.add_option("--reset-cause", c.reset_cause, "reset flags at power-on"),
                emu::RESET_CAUSE_NAMES)
      ->default_str(util::name_of(emu::RESET_CAUSE_NAMES, c.reset_cause));
  app.add_option("--idcode", c.idcode, "DBGMCU_IDC value (0xHEX)");
  app.add_option("--uid", c.uid,
                 "unique device identifier, three words W0,W1,W2 (default: drawn afresh for "
                 "each run)");
  util::by_name(app.add_option("--speed", c.speed,
                               "realtime (paced to the real clock) or fast (never waits)"),
                SPEED_NAMES)
      ->default_str(util::name_of(SPEED_NAMES, c.speed));
  util::by_name(app.add_option("--hse", c.hse,
                               "the 24 MHz crystal: crystal (starts) or dead (HSERDY never comes)"),
                emu::HSE_NAMES)
      ->default_str(util::name_of(emu::HSE_NAMES, c.hse));
  app.add_option("--uart7", c.uart7, "pty, tcp:PORT or stdio")->capture_default_str();
  app.add_option("--latency", c.latency_us, "delay of every UART7 byte, both directions, in us")
      ->check(number_in(0, 1e6, false, "US"));
  app.add_option("--events", c.events_file, "write JSON-lines events to FILE (- for stdout)");
  app.add_option("--vcd", c.vcd_file,
                 "write a waveform to FILE (Value Change Dump, for GTKWave): the LED pin, UART7's "
                 "lines, the flash banks' busy state, the UART7 and TIM5 interrupts");
  util::by_name(app.add_option("--exit-on", c.exit_on,
                               "end the run at the hand-off (status 0) or a fault (1)"),
                EXIT_ON_NAMES);
  app.add_option("--duration", c.duration_ms, "end the run after this much virtual time, in ms")
      ->check(number_in(0, 1e10, true, "MS"));
  app.add_option("--gdb", c.gdb_port,
                 "GDB remote server on 127.0.0.1:PORT (0 takes a free port; the line \"gdb: "
                 "tcp:127.0.0.1:PORT\" on standard error names it); a fault then halts the CPU "
                 "for the debugger instead of ending the run");
  app.add_flag("--gdb-wait", c.gdb_wait,
               "with --gdb: hold the CPU at the reset vector until a debugger continues it")
      ->needs("--gdb");
}

// The board's options from the words of the command line; throws what is wrong with them.
emu::Options board_options(const CommandLine& c) {
  emu::Options options;
  options.reset_cause = c.reset_cause;
  options.speed = c.speed;
  options.hse = c.hse;
  options.firmware = c.firmware.empty() ? default_firmware() : std::filesystem::path(c.firmware);
  if (!c.flash_file.empty()) options.flash_file = c.flash_file;
  if (!c.backup_file.empty()) options.backup_file = c.backup_file;
  if (c.boot_flag) options.boot_flag = parse_boot_flag(*c.boot_flag);
  if (c.idcode) {
    options.idcode = parse_word(*c.idcode);
    if (!options.idcode)
      throw std::runtime_error("--idcode: '" + *c.idcode + "' is not a 32-bit number");
  }
  options.uid = c.uid ? parse_uid(*c.uid) : emu::unique_uid();
  options.latency = std::chrono::nanoseconds(static_cast<int64_t>(c.latency_us * 1000));
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"h7emu: the h7boot board emulated, running the real firmware image"};
  app.footer(
      "The first line names UART7's port (\"uart7: /dev/pts/N\"; on standard error with "
      "--events -). SIGHUP presses the board's reset button; with --uart7 stdio on a terminal, "
      "so does Ctrl-A R, and Ctrl-A X quits.");
  CommandLine line;
  add_options(app, line);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return util::end_parse(app, e, "h7emu");
  }

  emu::Options options;
  std::unique_ptr<emu::Link> link;
  std::unique_ptr<emu::Board> board;
  std::unique_ptr<emu::gdb::Server> gdb;
  std::ofstream events_out;
  std::ostream* events = nullptr;
  std::unique_ptr<emu::VcdWriter> vcd;
  const bool events_on_stdout = line.events_file == "-";
  try {
    options = board_options(line);
    if (events_on_stdout && line.uart7 == "stdio") {
      throw std::runtime_error("--events - and --uart7 stdio both need standard output");
    }
    board = std::make_unique<emu::Board>(options);
    link = std::make_unique<emu::Link>(line.uart7);
    if (line.gdb_port)
      gdb = std::make_unique<emu::gdb::Server>(*board, *line.gdb_port, line.gdb_wait);
    if (events_on_stdout) {
      events = &std::cout;
    } else if (!line.events_file.empty()) {
      events_out.open(line.events_file, std::ios::trunc);
      if (!events_out) throw std::runtime_error(line.events_file + ": cannot write");
      events = &events_out;
    }
    if (!line.vcd_file.empty()) {
      vcd = std::make_unique<emu::VcdWriter>(line.vcd_file);
      board->on_waves(vcd->waves());
    }
  } catch (const std::exception& e) {
    return util::refuse_arguments("h7emu", e.what(),
                                  "check the option's value; 'h7emu --help' lists the options");
  }

  // Lines on standard error; a raw terminal there needs the carriage return too.
  const char* line_end = link->terminal() && isatty(STDERR_FILENO) ? "\r\n" : "\n";
  const auto say = [line_end](const std::string& what) {
    std::cerr << "h7emu: " << what << line_end << std::flush;
  };

  std::optional<int> exit_status;
  // What the board sent since the last look at the line: the board sends one byte at a time, and
  // a system call for each would cost more than emulating it.
  std::vector<uint8_t> sent;
  board->on_uart7([&](uint64_t, uint8_t byte) { sent.push_back(byte); });
  // Events that cannot be written end the run, as a file that cannot be used does at the start.
  std::string events_error;
  // Each distinct chip error on standard error too (an access to a register offset the model
  // does not know among them), so that it is seen without --events.
  std::set<std::string> chip_errors_said;
  board->on_event([&](const emu::Event& e) {
    if (const auto* led = std::get_if<emu::LedChange>(&e.what); led != nullptr && vcd)
      vcd->led(e.at_ns, led->lit);
    if (events && events_error.empty()) {
      *events << e.json() << std::endl;
      if (!*events) {
        events_error = (events_on_stdout ? std::string("standard output") : line.events_file) +
                       ": cannot write the events: " + std::strerror(errno);
        exit_status = 2;
      }
    }
    if (const auto* c = std::get_if<emu::ChipError>(&e.what);
        c != nullptr && chip_errors_said.insert(c->message).second)
      say("chip error: " + c->message);
    if (line.exit_on == ExitOn::handoff && std::holds_alternative<emu::Handoff>(e.what))
      exit_status = 0;
    if (line.exit_on == ExitOn::fault && std::holds_alternative<emu::Fault>(e.what))
      exit_status = 1;
  });
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::signal(SIGQUIT, on_signal);
  std::signal(SIGHUP, on_signal);
  std::signal(SIGPIPE, SIG_IGN);
  if (line.uart7 != "stdio") {
    // Standard output stays JSON lines when the events go there.
    std::FILE* to = events_on_stdout ? stderr : stdout;
    std::fprintf(to, "uart7: %s\n", link->name().c_str());
    std::fflush(to);
  }
  if (gdb) std::cerr << "gdb: " << gdb->name() << line_end << std::flush;
  if (!line.uid) say("unique ID " + hex_words(*options.uid) + " (--uid sets one)");
  if (link->terminal()) say(std::string("UART7 is this terminal: ") + emu::EscapeKeys::HELP);

  emu::EscapeKeys keys;
  const auto press_reset = [&] {
    board->pin_reset();
    say("reset button pressed");
  };
  const uint64_t end_ns =
      line.duration_ms > 0 ? static_cast<uint64_t>(line.duration_ms * 1e6) : UINT64_MAX;
  // The link is looked at after every 50 us of virtual time, and while the board waits; a
  // signal is seen within 100 ms of real time.
  constexpr uint64_t STEP_NS = 50'000;
  try {
    board->power_on();
    while (!stop_signal && !exit_status && board->now_ns() < end_ns) {
      if (reset_signal) {
        reset_signal = 0;
        press_reset();
      }
      if (gdb) {
        // While the debugger holds the CPU, nothing runs and UART7's input waits in the link.
        gdb->poll(gdb->halted() ? 100ms : 0ms);
        if (gdb->killed()) break;
        if (gdb->halted()) continue;
      }
      const uint64_t until = std::min(end_ns, board->now_ns() + STEP_NS);
      const emu::RunResult r = board->run_until(until);
      if (gdb && gdb->stopped(r)) {
        if (r.stop == emu::Stop::fault) say(r.message);
        link->write(sent);
        sent.clear();
        continue;
      }
      if (r.stop == emu::Stop::fault) {
        say(r.message);
        exit_status = 1;
      }
      link->write(sent);
      sent.clear();
      const auto input = link->poll(
          r.stop == emu::Stop::idle ? std::min<std::chrono::nanoseconds>(r.wait, 100ms) : 0ns);
      if (input.empty()) continue;
      if (!link->terminal()) {
        board->uart7_send(input);
        continue;
      }
      for (const emu::EscapeKeys::Piece& p : keys.feed(input)) {
        if (!p.bytes.empty()) board->uart7_send(p.bytes);
        if (p.then == emu::EscapeKeys::Action::quit) stop_signal = 1;
        if (p.then == emu::EscapeKeys::Action::reset) press_reset();
        if (p.then == emu::EscapeKeys::Action::help) say(emu::EscapeKeys::HELP);
      }
    }
  } catch (const std::exception& e) {
    say(e.what());
    return 1;
  }
  link->write(sent);
  if (!events_error.empty()) {
    say(events_error);
    std::cerr << "  try: write the events where there is room for them, or to standard output "
                 "(--events -)"
              << line_end;
  }
  if (vcd && !vcd->finish(board->now_ns())) {
    say(line.vcd_file + ": cannot write the waveform");
    std::cerr << "  try: write the waveform where there is room for it" << line_end;
    return 2;
  }
  return exit_status.value_or(0);
}
