#include "output.h"

#include <algorithm>
#include <iomanip>
#include <sstream>

#include "crc32.h"
#include "output_styles.h"
#include "util/hex.h"

namespace h7load {

std::string describe_port(const PortInfo& p) {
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

void Console::set_boards(std::vector<std::string> ports) {
  std::lock_guard guard(lock_);
  ports_ = std::move(ports);
  bars_.assign(ports_.size(), {});
}

void Console::erase_block_locked() {
  if (drawn_ > 0) out_ << "\x1b[" << drawn_ << "F\x1b[J";
  drawn_ = 0;
}

void Console::redraw_locked() {
  erase_block_locked();
  for (const auto& bar : bars_) {
    if (bar.empty()) continue;
    out_ << bar << '\n';
    ++drawn_;
  }
  out_.flush();
}

void Console::draw(size_t b, std::string line) {
  if (style_ != Style::terminal || quiet_) return;
  std::lock_guard guard(lock_);
  bars_[b] = std::move(line);
  redraw_locked();
}

void Console::clear(size_t b) {
  if (style_ != Style::terminal || quiet_) return;
  std::lock_guard guard(lock_);
  bars_[b].clear();
  redraw_locked();
}

void Console::line(size_t b, const std::string& text, bool names_port) {
  std::lock_guard guard(lock_);
  erase_block_locked();
  out_ << (ports_.size() > 1 && !names_port ? ports_[b] + ": " : "") << text << '\n';
  if (style_ == Style::terminal) redraw_locked();
  out_.flush();
}

void Console::json(const JsonObject& object) {
  std::lock_guard guard(lock_);
  out_ << object.str() << std::endl;
}

void Console::set_command(std::string command) {
  command_ = std::move(command);
}

void Console::result(JsonObject object) {
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - created_;
  json(object.add("elapsed_s", elapsed.count()).add("version", H7LOAD_VERSION));
}

void Console::error(const Failure& failure, const std::string& port, const JsonObject& known) {
  if (style_ == Style::json) {
    JsonObject o;
    o.add("event", "result");
    if (!port.empty()) o.add("port", port);
    o.add("status", "error")
        .add("exit", int(failure.exit()))
        .add("error_code", util::name_of(error_code_names, failure.code()));
    o.add("error", failure.what()).add("hint", failure.hint());
    if (!command_.empty()) o.add("command", command_);
    o.add(failure.details()).add(known);
    result(o);
    return;
  }
  std::lock_guard guard(lock_);
  erase_block_locked();
  out_.flush();
  err_ << "h7load: " << failure.what() << '\n';
  if (!failure.hint().empty()) err_ << "  try: " << failure.hint() << '\n';
  err_.flush();
  if (style_ == Style::terminal) redraw_locked();
}

void Console::summary(const std::vector<BoardResult>& results, Exit worst) {
  auto ok = uint64_t(std::ranges::count(results, Exit::done, &BoardResult::exit));
  if (style_ == Style::json) {
    std::vector<JsonObject> each;
    for (size_t b = 0; b < results.size(); ++b) {
      JsonObject o;
      o.add("port", ports_[b])
          .add("status", results[b].code ? "error" : "ok")
          .add("exit", int(results[b].exit));
      if (results[b].code) o.add("error_code", util::name_of(error_code_names, *results[b].code));
      each.push_back(std::move(o));
    }
    result(JsonObject()
               .add("event", "summary")
               .add("boards", uint64_t{results.size()})
               .add("ok", ok)
               .add("failed", uint64_t{results.size()} - ok)
               .add("exit", int(worst))
               .add("results", std::span<const JsonObject>(each)));
    return;
  }
  if (quiet_ && ok == results.size()) return;
  std::lock_guard guard(lock_);
  erase_block_locked();
  (ok == results.size() ? out_ : err_)
      << ok << " of " << results.size() << " boards ok" << std::endl;
}

BoardOutput::BoardOutput(Console& console, size_t board)
    : report_(console.style() == Style::json ? json_report(console, board)
                                             : text_report(console, board)) {}

void ConsoleReport::start(Phase phase, uint64_t total) {
  phase_ = phase;
  in_phase_ = true;
  total_ = total;
  done_ = 0;
  started_ = shown_ = clock::now();
  started();
}

void ConsoleReport::update(uint64_t done) {
  done_ = done;
  progressed(clock::now());
}

void Console::port_list(const std::vector<PortInfo>& ports) {
  for (const auto& p : ports) {
    if (style_ == Style::json) {
      JsonObject o;
      o.add("event", "port")
          .add("name", p.name)
          .add("description", p.description)
          .add("usb", p.usb);
      if (p.usb && p.vid >= 0) o.add("vid", uint64_t(p.vid)).add("pid", uint64_t(p.pid));
      if (!p.serial.empty()) o.add("serial", p.serial);
      if (!p.manufacturer.empty()) o.add("manufacturer", p.manufacturer);
      if (!p.product.empty()) o.add("product", p.product);
      json(o);
    } else {
      out_ << describe_port(p) << '\n';
    }
  }
  if (style_ != Style::json) {
    if (ports.empty())
      out_ << "no serial ports found (pseudo-terminals and TCP ports are not listed)\n";
    return;
  }
  result(JsonObject()
             .add("event", "result")
             .add("status", "ok")
             .add("exit", 0)
             .add("command", "list")
             .add("ports", uint64_t{ports.size()}));
}

void Console::image_details(const std::string& file, const Image& image, uint32_t area_size,
                            const std::vector<std::string>& problems) {
  const uint32_t crc = area_crc(image.bytes, area_size);
  std::vector<uint32_t> vectors(8), starts, sizes;
  for (size_t i = 0; i < vectors.size(); ++i) {
    for (size_t b = 0; b < 4; ++b) {
      const size_t at = 4 * i + b;
      vectors[i] |= uint32_t(at < image.bytes.size() ? image.bytes[at] : 0xFF) << (8 * b);
    }
  }
  for (const auto& r : image.ranges) {
    starts.push_back(r.address);
    sizes.push_back(r.size);
  }
  if (style_ == Style::json) {
    JsonObject o;
    o.add("file", file)
        .add("format", std::string(format_name(image.format)))
        .add("size", uint64_t{image.bytes.size()})
        .add_with_hex("range_starts", starts)
        .add("range_sizes", sizes)
        .add("area_size", area_size)
        .add_with_hex("crc", crc)
        .add_with_hex("vector_words", vectors)
        .add("startable", problems.empty())
        .add("problems", problems)
        .add("warnings", image.warnings);
    if (!problems.empty())
      return error(Failure(ErrorCode::image_not_startable, file + ": " + not_startable, {}, o));
    result(JsonObject()
               .add("event", "result")
               .add("status", "ok")
               .add("exit", 0)
               .add("command", "image")
               .add(o));
    return;
  }
  out_ << file << ": " << format_name(image.format) << " image of " << image.bytes.size()
       << " bytes\n";
  for (const auto& r : image.ranges) {
    out_ << "  data at " << util::hex(r.address) << ".." << util::hex(r.address + r.size - 1)
         << " (" << r.size << " bytes)\n";
  }
  out_ << "  CRC " << util::hex(crc) << ": the board's checksum of its " << util::hex(area_size, 0)
       << "-byte area once it holds the image\n";
  const char* names[] = {"stack pointer", "reset",    "NMI",        "HardFault",
                         "MemManage",     "BusFault", "UsageFault", "reserved"};
  for (size_t i = 0; i < vectors.size(); ++i) {
    out_ << "  word " << i << ", " << names[i] << ": " << util::hex(vectors[i]) << '\n';
  }
  for (const auto& w : image.warnings) out_ << "  warning: " << w << '\n';
  if (problems.empty()) {
    out_ << "  the bootloader starts it\n";
    return;
  }
  std::string why;
  for (const auto& p : problems) why += "\n  " + p;
  out_.flush();
  error(Failure(ErrorCode::image_not_startable, file + ": " + not_startable + ":" + why,
                not_startable_hint));
}

void Console::forced(const std::string& what) {
  if (style_ != Style::json)
    err_ << "h7load: warning: " << what << "\n  flashing it anyway (--force)\n";
}

void Console::using_port(const PortInfo& port) {
  if (style_ != Style::json && !quiet_) err_ << "h7load: using " << describe_port(port) << '\n';
}

void ConsoleReport::finish() {
  in_phase_ = false;
  double s = elapsed();
  console_.clear(board_);
  if (!console_.quiet()) ended(s);
}

double ConsoleReport::elapsed() const {
  return std::chrono::duration<double>(clock::now() - started_).count();
}

void Report::late_replies(std::chrono::microseconds sync, const std::string& advice) {
  warning("replies come late (" + std::to_string(sync.count() / 1000) +
          " ms for a sync): " + advice);
}

void Report::fast_rate(uint32_t baud) {
  note("running at " + std::to_string(baud) + " baud");
}

void Report::no_fast_rate(uint32_t baud, uint32_t back_to) {
  warning("no answer at " + std::to_string(baud) + " baud; going back to " +
          std::to_string(back_to) + " (the adapter or the wiring may not carry the faster rate)");
}

void Report::erase_failed(const std::string& failure) {
  warning(failure + "; trying erase all");
}

void Report::image(const Image& image, uint32_t crc) {
  note(std::string(format_name(image.format)) + " image of " + std::to_string(image.bytes.size()) +
       " bytes, CRC " + util::hex(crc));
  for (const std::string& w : image.warnings) warning(w);
}

void Report::up_to_date(uint32_t crc) {
  note("the board holds this image already (CRC " + util::hex(crc) +
       "); --force flashes it anyway");
}

void Report::bootloader_after_reboot() {
  note("the bootloader still answers after the reboot; checking and rebooting again");
}

void Report::not_started() {
  note("the board stays in the bootloader: it does not start this image");
}

void Report::application_says(const std::string& text) {
  note("the application says: " + text);
}

void Report::waiting_for_board(std::chrono::milliseconds limit) {
  note("waiting up to " + std::to_string(limit.count() / 1000) +
       " s for the board to answer again, so that the next run finds it ready (Ctrl-C again "
       "stops at once)");
}

void Report::out_of_step(const std::string& failure) {
  note(failure + ": the line is out of step (a late answer to an earlier host); syncing again");
}

void Report::asked_for_bootloader(size_t bytes) {
  note("sent " + std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes") +
       " to the application to ask for the bootloader");
}

void Report::resynced(const std::string& failure) {
  warning(failure + "; reading on after a resync");
}

}  // namespace h7load
