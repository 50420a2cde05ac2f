// h7load: updates the firmware of h7boot boards over a serial line, a pseudo-terminal or TCP.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "arguments.h"
#include "failure.h"
#include "image.h"
#include "interruption.h"
#include "operations.h"
#include "output.h"
#include "port.h"

namespace {

using namespace h7load;

std::string describe(const PortInfo& p) {
  std::ostringstream s;
  s << p.name;
  if (p.usb && p.vid >= 0) {
    s << "  " << std::hex << std::setfill('0') << std::setw(4) << p.vid << ':' << std::setw(4)
      << p.pid << std::dec;
  }
  if (!p.serial.empty()) s << "  serial " << p.serial;
  if (!p.description.empty()) s << "  " << p.description;
  return s.str();
}

// --port as given, else H7LOAD_PORT (several separated by commas), else the one USB serial
// port present.
std::vector<std::string> choose_ports(std::vector<std::string> given, Console& console) {
  if (!given.empty()) return given;
  if (const char* env = std::getenv("H7LOAD_PORT"); env && *env) return split_ports(env);
  std::vector<PortInfo> usb;
  for (auto& p : list_ports()) {
    if (p.usb) usb.push_back(std::move(p));
  }
  if (usb.empty()) {
    throw Failure(Exit::no_answer, "no port given and no USB serial port found",
                  "connect the board's USB-serial adapter, or give --port (or set H7LOAD_PORT)");
  }
  if (usb.size() > 1) {
    std::string found;
    for (const auto& p : usb) found += "\n  " + describe(p);
    throw Failure(Exit::usage,
                  "several USB serial ports are present; choose one with --port:" + found,
                  "give --port once per board to update several at once");
  }
  if (console.style() != Style::json && !console.quiet()) {
    std::cerr << "h7load: using " << describe(usb.front()) << '\n';
  }
  return {usb.front().name};
}

void list(Console& console) {
  auto ports = list_ports();
  for (const auto& p : ports) {
    if (console.style() == Style::json) {
      JsonObject o;
      o.add("event", "port")
          .add("name", p.name)
          .add("description", p.description)
          .add("usb", p.usb);
      if (p.usb && p.vid >= 0) o.add("vid", uint64_t(p.vid)).add("pid", uint64_t(p.pid));
      if (!p.serial.empty()) o.add("serial", p.serial);
      if (!p.manufacturer.empty()) o.add("manufacturer", p.manufacturer);
      if (!p.product.empty()) o.add("product", p.product);
      console.json(o);
    } else {
      std::cout << describe(p) << '\n';
    }
  }
  if (ports.empty() && console.style() != Style::json) {
    std::cout << "no serial ports found (pseudo-terminals and TCP ports are not listed)\n";
  }
  if (console.style() == Style::json) {
    console.json(JsonObject()
                     .add("event", "result")
                     .add("status", "ok")
                     .add("exit", 0)
                     .add("command", "list")
                     .add("ports", uint64_t{ports.size()}));
  }
}

// A rate the board's UART cannot run at would leave it at the old one while this end moves.
const CLI::Validator board_rate(
    [](std::string& text) -> std::string {
      char* end = nullptr;
      unsigned long baud = std::strtoul(text.c_str(), &end, 10);
      if (end == text.c_str() || *end != '\0' || baud > UINT32_MAX ||
          !board_can_run_at(uint32_t(baud))) {
        return text +
               " is not a rate the board can run at (9600 to 6451612 baud: its 100 MHz UART "
               "clock divided by 16 or more, and no slower than 9600)";
      }
      return {};
    },
    "RATE");

const std::vector<std::string> commands{"info",  "flash",  "verify", "read",
                                        "erase", "reboot", "list"};

// The word the user meant as the command: the first argument that is neither an option nor the
// value of one of the global options.
std::optional<std::string> command_word(int argc, char** argv) {
  static const std::vector<std::string> with_value{
      "-p", "--port", "--baud", "--fast-baud", "--timeout", "--board-type", "--wait"};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (std::find(with_value.begin(), with_value.end(), a) != with_value.end()) {
      ++i;
    } else if (!a.starts_with("-")) {
      return a;
    }
  }
  return std::nullopt;
}

// A refused command line in the form of every other error, on standard error or as a JSON result.
int refuse_arguments(const CLI::ParseError& e, int argc, char** argv) {
  bool json =
      std::any_of(argv + 1, argv + argc, [](const char* a) { return a == std::string("--json"); });
  Console console(json ? Style::json : Style::plain, false, std::cout, std::cerr);
  std::string what = e.what(), hint = "see 'h7load --help'";
  auto word = command_word(argc, argv);
  if (word && std::find(commands.begin(), commands.end(), *word) == commands.end()) {
    what = "'" + *word + "' is not a command";
    if (auto meant = closest_command(*word, commands)) what += "; did you mean " + *meant + "?";
    hint = "the commands are info, flash, verify, read, erase, reboot and list";
  } else if (word) {
    hint = "see 'h7load " + *word + " --help'";
  }
  console.error(Failure(Exit::usage, what, hint));
  return int(Exit::usage);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "h7load: update the firmware of h7boot boards over a serial line, a pseudo-terminal or TCP"};
  app.set_version_flag("--version", "h7load " H7LOAD_VERSION " (protocol revision " +
                                        std::to_string(protocol_revision) + ")");
  app.require_subcommand(1);
  app.fallthrough();
  app.footer(
      "Exit status: 0 done; 1 the board refused, failed or did not verify; 2 bad arguments or "
      "image; 3 no port, the port in use, or no answer from the board; 130 and 143 stopped by "
      "SIGINT (Ctrl-C) or SIGTERM.");

  std::vector<std::string> port_names;
  Settings settings;
  uint32_t fast_baud = 0;
  bool json = false, quiet = false, trace = false;
  app.add_option(
      "-p,--port", port_names,
      "serial device, pseudo-terminal or tcp:HOST:PORT; give it once per board to update several "
      "at once (default: H7LOAD_PORT, else the only USB serial port)");
  app.add_option("--baud", settings.baud, "the board's rate")
      ->capture_default_str()
      ->check(board_rate);
  app.add_option("--fast-baud", fast_baud,
                 "switch to this rate after the sync, and back when the board does not answer")
      ->check(board_rate);
  app.add_option("--timeout", settings.timeout_s,
                 "seconds a quick reply may take; sync, checksum and erase limits scale with it")
      ->capture_default_str()
      ->check(seconds_in(0.1, 60));
  app.add_option("--wait", settings.wait_s,
                 "keep trying to reach the bootloader for up to this many seconds (a board still "
                 "erasing, the next board on a production line)")
      ->check(seconds_in(0, 86400));
  app.add_option("--board-type", settings.board_type, "the board type to expect")
      ->capture_default_str()
      ->check(integer_in(0, UINT32_MAX, "a board type"));
  app.add_flag("--json", json, "one JSON object per line: progress, messages and results");
  app.add_flag("-q,--quiet", quiet, "no progress and no messages; errors and asked-for data only");
  app.add_flag("--trace", trace,
               "print every byte sent and received, with times, on standard error");

  auto* info = app.add_subcommand("info", "show the board's and chip's identity");

  auto* flash = app.add_subcommand("flash", "erase, program, verify and reboot into an image");
  std::string flash_file;
  bool no_reboot = false, force = false;
  std::string verify_mode = "crc";
  unsigned window = max_window;
  flash
      ->add_option("FILE", flash_file,
                   "image: ELF, Intel HEX, S-record, or a raw binary placed at 0x08020000")
      ->required()
      ->check(CLI::ExistingFile);
  flash->add_flag("--no-reboot", no_reboot, "leave the board in the bootloader afterwards");
  flash
      ->add_option("--verify", verify_mode,
                   "crc: the board's checksum; readback: also read the flash back")
      ->capture_default_str()
      ->check(CLI::IsMember({"crc", "readback", "none"}));
  flash->add_flag(
      "--force", force,
      "flash even when the board holds the image already, or the bootloader would not start it");
  flash->add_option("--window", window, "program commands in flight; 1 waits for each reply")
      ->capture_default_str()
      ->check(integer_in(1, max_window, "a number of commands in flight"));

  auto* verify = app.add_subcommand(
      "verify", "compare the board's checksum with an image; nothing is written");
  std::string verify_file;
  verify->add_option("FILE", verify_file, "image: ELF, Intel HEX, S-record or raw binary")
      ->required()
      ->check(CLI::ExistingFile);

  auto* read = app.add_subcommand("read", "read the firmware area into a file");
  std::string read_file;
  uint32_t read_offset = 0;
  std::optional<uint32_t> read_length;
  read->add_option("OUT", read_file, "file to write; - for standard output")->required();
  read->add_option("--offset", read_offset,
                   "first byte, from 0x08020000; the board reads from offset 0 only, so the bytes "
                   "before it are read too and dropped")
      ->capture_default_str()
      ->check(integer_in(0, area_limit - 1, "an offset in the firmware area", true));
  read->add_option("--length", read_length, "bytes to read (default: to the end of the area)")
      ->check(integer_in(1, area_limit, "a length in bytes", true));

  auto* erase =
      app.add_subcommand("erase", "erase the firmware area (the board stays in the bootloader)");
  auto* reboot = app.add_subcommand("reboot", "leave the bootloader and start the application");
  auto* list_cmd = app.add_subcommand("list", "list the serial ports present");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return refuse_arguments(e, argc, argv);
  }
  if (fast_baud) settings.fast_baud = fast_baud;

  // Read data on standard output leaves the messages to standard error.
  bool data_on_stdout = *read && read_file == "-";
  std::ostream& messages = data_on_stdout ? std::cerr : std::cout;
  int message_fd = data_on_stdout ? STDERR_FILENO : STDOUT_FILENO;
  Style style = json ? Style::json : isatty(message_fd) ? Style::terminal : Style::plain;
  Console console(style, quiet, messages, std::cerr);

  try {
    if (*list_cmd) {
      list(console);
      return 0;
    }

    if (*read && !data_on_stdout) check_can_write(read_file);
    std::optional<Image> image;
    if (*flash || *verify) {
      image = read_image(*flash ? flash_file : verify_file);
      if (auto problems = start_problems(*image); *flash && !problems.empty()) {
        std::string why;
        for (const auto& p : problems) why += "\n  " + p;
        std::string what = flash_file + ": the bootloader would not start this image:" + why;
        if (!force) {
          throw Failure(Exit::usage, what,
                        "link the application for 0x08020000 with its vector table first; --force "
                        "flashes it anyway");
        }
        if (style != Style::json)
          std::cerr << "h7load: warning: " << what << "\n  flashing it anyway (--force)\n";
      }
    }

    auto ports = choose_ports(port_names, console);
    std::map<std::string, std::string> named;  // each port's identity, to the name given first
    for (const auto& p : ports) {
      auto [first, fresh] = named.emplace(port_identity(p), p);
      if (!fresh) {
        throw Failure(Exit::usage,
                      p + ": the port is named twice" +
                          (first->second == p ? std::string() : " (also as " + first->second + ")"),
                      "give each board's port once");
      }
    }
    if (*read && ports.size() > 1) {
      throw Failure(Exit::usage, "read writes one file: give one --port",
                    "read each board in its own run");
    }
    console.set_boards(ports);

    Verify verify_by = verify_mode == "none"       ? Verify::none
                       : verify_mode == "readback" ? Verify::readback
                                                   : Verify::crc;
    std::mutex trace_lock;
    auto start = std::chrono::steady_clock::now();
    std::vector<Exit> results(ports.size(), Exit::done);

    auto serve = [&](size_t b) {
      BoardOutput out(console, b);
      try {
        auto port = open_port(ports[b], settings.baud);
        if (trace) port = trace_port(std::move(port), std::cerr, trace_lock, start);
        Session session(std::move(port), settings, out);
        if (*info) run_info(session);
        if (*flash) run_flash(session, {*image, !no_reboot, verify_by, force, window});
        if (*verify) run_verify(session, *image);
        if (*read) run_read(session, read_file, read_offset, read_length);
        if (*erase) run_erase(session);
        if (*reboot) run_reboot(session);
      } catch (const Failure& f) {
        console.clear(b);
        console.error(f, ports[b]);
        results[b] = f.exit();
      } catch (const std::exception& e) {
        console.clear(b);
        console.error(Failure(Exit::board, ports[b] + ": " + e.what()), ports[b]);
        results[b] = Exit::board;
      }
    };
    catch_interruptions();
    {
      std::vector<std::jthread> workers;
      for (size_t b = 0; b < ports.size(); ++b) workers.emplace_back(serve, b);
    }
    Exit worst = *std::max_element(results.begin(), results.end());
    if (ports.size() > 1) console.summary(results, worst);
    return int(worst);
  } catch (const Failure& f) {
    console.error(f);
    return int(f.exit());
  }
}
