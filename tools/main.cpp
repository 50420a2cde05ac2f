// h7load: updates the firmware of h7boot boards over a serial line, a pseudo-terminal or TCP.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "arguments.h"
#include "failure.h"
#include "image.h"
#include "interruption.h"
#include "operations.h"
#include "output.h"
#include "port.h"
#include "util/cli_names.h"

namespace {

using namespace h7load;

// --port as given, else H7LOAD_PORT (several separated by commas), else the one USB serial
// port present.
std::vector<std::string> choose_ports(std::vector<std::string> given, Console& console) {
  if (!given.empty()) return given;
  if (const char* env = std::getenv("H7LOAD_PORT"); env && *env) {
    auto ports = split_ports(env);
    if (ports.empty()) {
      throw Failure(ErrorCode::bad_argument,
                    std::string("H7LOAD_PORT names no port: '") + env + "'",
                    "set it to one port or several separated by commas, or give --port");
    }
    return ports;
  }
  std::vector<PortInfo> usb;
  for (auto& p : list_ports()) {
    if (p.usb) usb.push_back(std::move(p));
  }
  if (usb.empty()) {
    throw Failure(ErrorCode::no_port, "no port given and no USB serial port found",
                  "connect the board's USB-serial adapter, or give --port (or set H7LOAD_PORT)");
  }
  if (usb.size() > 1) {
    std::string found;
    for (const auto& p : usb) found += "\n  " + describe_port(p);
    throw Failure(ErrorCode::bad_argument,
                  "several USB serial ports are present; choose one with --port:" + found,
                  "give --port once per board to update several at once");
  }
  console.using_port(usb.front());
  return {usb.front().name};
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

// Everything the command line says, for every command.
struct Options {
  std::vector<std::string> ports;
  Settings settings;
  bool json = false, quiet = false, trace = false;
  std::string image;             // flash, verify, image
  std::optional<uint32_t> base;  // where a raw binary goes (default app_base)
  bool no_reboot = false, force = false;
  Verify verify = Verify::crc;
  unsigned window = max_window;
  std::string out;    // read: a file, or - for standard output
  std::string enter;  // --enter as given, escapes and all
  uint32_t offset = 0;
  std::optional<uint32_t> length;
};

// What the work on every board shares, made before any board is reached.
struct Job {
  const Options& options;
  Console& console;
  std::optional<Image> image;
};

struct Command {
  const char* name;
  const char* summary;
  void (*add_options)(CLI::App& command, Options& options);
  // Checks and files that need no board; throws Failure.
  void (*prepare)(Job& job);
  // The work on one board; none for a command that reaches no board.
  void (*on_board)(Session& session, const Job& job);
  // The work of a command that reaches no board, after prepare; its exit status.
  Exit (*without_board)(Job& job);
};

void no_options(CLI::App&, Options&) {}
void nothing_to_prepare(Job&) {}

void add_image(CLI::App& command, Options& o, const std::string& formats) {
  // The file is judged when it is read, with the reason it cannot be used.
  command.add_option("FILE", o.image, "image: " + formats)->required();
  command
      .add_option("--base", o.base,
                  "where a raw binary's first byte goes (default 0x08020000; inside the area)")
      ->check(
          integer_in(app_base, app_base + area_limit - 1, "an address in the firmware area", true));
}

void flash_options(CLI::App& flash, Options& o) {
  add_image(flash, o, "ELF, Intel HEX, S-record, or a raw binary placed at 0x08020000");
  flash.add_flag("--no-reboot", o.no_reboot, "leave the board in the bootloader afterwards");
  util::by_name(flash.add_option("--verify", o.verify,
                                 "crc: the board's checksum; readback: also read the flash back"),
                verify_names)
      ->default_str(util::name_of(verify_names, o.verify));
  flash.add_flag(
      "--force", o.force,
      "flash even when the board holds the image already, or the bootloader would not start it");
  flash.add_option("--window", o.window, "program commands in flight; 1 waits for each reply")
      ->capture_default_str()
      ->check(integer_in(1, max_window, "a number of commands in flight"));
}

void verify_options(CLI::App& verify, Options& o) {
  add_image(verify, o, "ELF, Intel HEX, S-record or raw binary");
}

void read_options(CLI::App& read, Options& o) {
  read.add_option("OUT", o.out, "file to write; - for standard output")->required();
  read.add_option("--offset", o.offset,
                  "first byte, from 0x08020000; the board reads from offset 0 only, so the bytes "
                  "before it are read too and dropped")
      ->capture_default_str()
      ->check(integer_in(0, area_limit - 1, "an offset in the firmware area", true));
  read.add_option("--length", o.length, "bytes to read (default: to the end of the area)")
      ->check(integer_in(1, area_limit, "a length in bytes", true));
}

void load_image(Job& job) {
  const Options& o = job.options;
  job.image = read_image(o.image, o.base.value_or(app_base));
  if (o.base && job.image->format != ImageFormat::bin) {
    throw Failure(ErrorCode::bad_argument,
                  o.image + ": --base places raw binaries; this " +
                      std::string(format_name(job.image->format)) + " file carries its addresses",
                  "leave out --base");
  }
}

void image_options(CLI::App& image, Options& o) {
  add_image(image, o, "ELF, Intel HEX, S-record or raw binary");
}

Exit describe_image(Job& job) {
  const auto problems = start_problems(*job.image);
  job.console.image_details(job.options.image, *job.image, area_limit, problems);
  return problems.empty() ? Exit::done : Exit::usage;
}

Exit show_ports(Job& job) {
  job.console.port_list(list_ports());
  return Exit::done;
}

// An image the bootloader would not start is flashed only with --force.
void prepare_flash(Job& job) {
  const Options& o = job.options;
  load_image(job);
  auto problems = start_problems(*job.image);
  if (problems.empty()) return;
  std::string why;
  for (const auto& p : problems) why += "\n  " + p;
  std::string what = o.image + ": " + not_startable + ":" + why;
  if (!o.force) throw Failure(ErrorCode::image_not_startable, what, not_startable_hint);
  job.console.forced(what);
}

// A read that would be lost is refused before the board is reached.
void prepare_read(Job& job) {
  if (job.options.out != "-") check_can_write(job.options.out);
}

void flash_board(Session& s, const Job& job) {
  const Options& o = job.options;
  run_flash(s, {*job.image, !o.no_reboot, o.verify, o.force, o.window});
}

void read_board(Session& s, const Job& job) {
  run_read(s, job.options.out, job.options.offset, job.options.length);
}

const Command commands[] = {
    {"info", "show the board's and chip's identity", no_options, nothing_to_prepare,
     [](Session& s, const Job&) { run_info(s); }, nullptr},
    {"flash", "erase, program, verify and reboot into an image", flash_options, prepare_flash,
     flash_board, nullptr},
    {"verify", "compare the board's checksum with an image; nothing is written", verify_options,
     load_image, [](Session& s, const Job& job) { run_verify(s, *job.image); }, nullptr},
    {"read", "read the firmware area into a file", read_options, prepare_read, read_board, nullptr},
    {"erase", "erase the firmware area (the board stays in the bootloader)", no_options,
     nothing_to_prepare, [](Session& s, const Job&) { run_erase(s); }, nullptr},
    {"reboot", "leave the bootloader and start the application", no_options, nothing_to_prepare,
     [](Session& s, const Job&) { run_reboot(s); }, nullptr},
    {"image", "check an image without a board: format, ranges, CRC, vectors, startable",
     image_options, load_image, nullptr, describe_image},
    {"list", "list the serial ports present", no_options, nothing_to_prepare, nullptr, show_ports},
};

const Command* command_named(std::string_view name) {
  for (const auto& c : commands) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

// "info, flash, ... and list"
std::string command_list() {
  std::string text;
  for (size_t i = 0; i < std::size(commands); ++i)
    text += (i == 0                        ? ""
             : i + 1 < std::size(commands) ? ", "
                                           : " and ") +
            std::string(commands[i].name);
  return text;
}

// The word the user meant as the command: the first argument that is neither an option nor the
// value of one of the global options.
std::optional<std::string> command_word(const CLI::App& app, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (const CLI::Option* o = app.get_option_no_throw(a); o && o->get_expected_min() > 0) {
      ++i;
    } else if (!a.starts_with("-")) {
      return a;
    }
  }
  return std::nullopt;
}

// A refused command line in the form of every other error, on standard error or as a JSON result.
// Whether --json was given, for the answers given before the options are parsed in full.
bool wants_json(int argc, char** argv) {
  return std::any_of(argv + 1, argv + argc,
                     [](const char* a) { return a == std::string("--json"); });
}

int refuse_arguments(const CLI::App& app, const CLI::ParseError& e, int argc, char** argv) {
  Console console(wants_json(argc, argv) ? Style::json : Style::plain, false, std::cout, std::cerr);
  std::string what = e.what(), hint = "see 'h7load --help'";
  auto word = command_word(app, argc, argv);
  if (word && !command_named(*word)) {
    std::vector<std::string> names;
    for (const auto& c : commands) names.emplace_back(c.name);
    what = "'" + *word + "' is not a command";
    if (auto meant = closest_command(*word, names)) what += "; did you mean " + *meant + "?";
    hint = "the commands are " + command_list();
  } else if (word) {
    hint = "see 'h7load " + *word + " --help'";
  }
  console.error(Failure(ErrorCode::bad_argument, what, hint));
  return int(Exit::usage);
}

void add_global_options(CLI::App& app, Options& o) {
  app.add_option(
      "-p,--port", o.ports,
      "serial device, pseudo-terminal or tcp:HOST:PORT; give it once per board to update several "
      "at once (default: H7LOAD_PORT, else the only USB serial port)");
  app.add_option("--baud", o.settings.baud, "the board's rate")
      ->capture_default_str()
      ->check(board_rate);
  app.add_option("--fast-baud", o.settings.fast_baud,
                 "switch to this rate after the sync, and back when the board does not answer")
      ->check(board_rate);
  app.add_option("--timeout", o.settings.timeout_s,
                 "seconds a quick reply may take; sync, checksum and erase limits scale with it")
      ->capture_default_str()
      ->check(seconds_in(0.1, 60));
  app.add_option("--wait", o.settings.wait_s,
                 "keep trying to reach the bootloader for up to this many seconds (a board still "
                 "erasing, the next board on a production line)")
      ->check(seconds_in(0, 86400));
  app.add_option("--board-type", o.settings.board_type, "the board type to expect")
      ->capture_default_str()
      ->check(integer_in(0, UINT32_MAX, "a board type"));
  app.add_flag("--json", o.json, "one JSON object per line: progress, messages and results");
  app.add_flag("-q,--quiet", o.quiet,
               "no progress and no messages; errors and asked-for data only");
  app.add_flag("--trace", o.trace,
               "print every byte sent and received, with times, on standard error");
  app.add_option("--enter", o.enter,
                 "send these bytes first, to an application that restarts into the bootloader "
                 "on them (\\n, \\r, \\t, \\\\ and \\xHH escapes), then reach the bootloader")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            if (text.empty()) return "--enter takes at least one byte";
            if (!unescape(text))
              return "'" + text + "' holds an escape other than \\n, \\r, \\t, \\\\ or \\xHH";
            return {};
          },
          "BYTES"));
}

// The ports named once each: the same port twice would have two sessions talk over each other.
void check_distinct(const std::vector<std::string>& ports) {
  std::map<std::string, std::string> named;  // each port's identity, to the name given first
  for (const auto& p : ports) {
    auto [first, fresh] = named.emplace(port_identity(p), p);
    if (!fresh) {
      throw Failure(ErrorCode::bad_argument,
                    p + ": the port is named twice" +
                        (first->second == p ? std::string() : " (also as " + first->second + ")"),
                    "give each board's port once");
    }
  }
}

// Runs the command on every port at once, a thread each; ends with the worst exit status.
Exit serve(const Command& command, const Job& job, const std::vector<std::string>& ports,
           Console& console) {
  const Options& o = job.options;
  std::mutex trace_lock;
  auto start = std::chrono::steady_clock::now();
  std::vector<BoardResult> results(ports.size());
  auto serve_board = [&](size_t b) {
    BoardOutput out(console, b);
    try {
      auto port = open_port(ports[b], o.settings.baud);
      if (o.trace) port = trace_port(std::move(port), std::cerr, trace_lock, start);
      Session session(std::move(port), o.settings, out.report());
      command.on_board(session, job);
    } catch (const Failure& f) {
      out.report().failed(f);
      results[b] = {f.exit(), f.code()};
    } catch (const std::exception& e) {
      const Failure internal(ErrorCode::internal, ports[b] + ": " + e.what());
      out.report().failed(internal);
      results[b] = {internal.exit(), internal.code()};
    }
  };
  catch_interruptions();
  {
    std::vector<std::jthread> workers;
    for (size_t b = 0; b < ports.size(); ++b) workers.emplace_back(serve_board, b);
  }
  Exit worst = std::ranges::max(results, {}, &BoardResult::exit).exit;
  if (ports.size() > 1) console.summary(results, worst);
  return worst;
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
      "image; 3 no port, the port in use or shared, or no answer from the board; 130 and 143 "
      "stopped by "
      "SIGINT (Ctrl-C) or SIGTERM.");
  Options options;
  add_global_options(app, options);
  for (const auto& c : commands) c.add_options(*app.add_subcommand(c.name, c.summary), options);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    if (!wants_json(argc, argv)) return app.exit(e);
    std::cout << JsonObject()
                     .add("event", "version")
                     .add("version", H7LOAD_VERSION)
                     .add("protocol_revision", protocol_revision)
                     .str()
              << std::endl;
    return int(Exit::done);
  } catch (const CLI::ParseError& e) {
    return refuse_arguments(app, e, argc, argv);
  }
  const Command& command = *command_named(app.get_subcommands().front()->get_name());
  if (!options.enter.empty()) options.settings.enter = *unescape(options.enter);

  // Read data on standard output leaves the messages to standard error.
  bool data_on_stdout = options.out == "-";
  std::ostream& messages = data_on_stdout ? std::cerr : std::cout;
  int message_fd = data_on_stdout ? STDERR_FILENO : STDOUT_FILENO;
  Style style = options.json ? Style::json : isatty(message_fd) ? Style::terminal : Style::plain;
  Console console(style, options.quiet, messages, std::cerr);
  console.set_command(command.name);

  try {
    Job job{options, console, std::nullopt};
    command.prepare(job);
    if (command.without_board) return int(command.without_board(job));
    auto ports = choose_ports(options.ports, console);
    check_distinct(ports);
    // A command that writes a file serves one board.
    if (!options.out.empty() && ports.size() > 1) {
      throw Failure(ErrorCode::bad_argument,
                    std::string(command.name) + " writes one file: give one --port",
                    std::string(command.name) + " each board in its own run");
    }
    console.set_boards(ports);
    return int(serve(command, job, ports, console));
  } catch (const Failure& f) {
    console.error(f);
    return int(f.exit());
  }
}
