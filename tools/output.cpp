#include "output.h"

#include <algorithm>
#include <cstdio>

namespace h7load {
namespace {

using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string format(const char* pattern, auto... args) {
  char buf[160];
  std::snprintf(buf, sizeof buf, pattern, args...);
  return buf;
}

std::string size_text(uint64_t bytes) {
  if (bytes < 10 * 1024) return format("%llu B", static_cast<unsigned long long>(bytes));
  return format("%.1f KiB", bytes / 1024.0);
}

std::string duration_text(double s) {
  int t = int(s + 0.5);
  return format("%d:%02d", t / 60, t % 60);
}

}  // namespace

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

void Console::error(const Failure& failure, const std::string& port) {
  if (style_ == Style::json) {
    JsonObject o;
    o.add("event", "result");
    if (!port.empty()) o.add("port", port);
    o.add("status", "error").add("exit", int(failure.exit()));
    o.add("error", failure.what()).add("hint", failure.hint()).add(failure.details());
    json(o);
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

void Console::summary(const std::vector<Exit>& results, Exit worst) {
  auto ok = uint64_t(std::count(results.begin(), results.end(), Exit::done));
  if (style_ == Style::json) {
    json(JsonObject()
             .add("event", "summary")
             .add("boards", uint64_t{results.size()})
             .add("ok", ok)
             .add("failed", uint64_t{results.size()} - ok)
             .add("exit", int(worst)));
    return;
  }
  if (quiet_ && ok == results.size()) return;
  std::lock_guard guard(lock_);
  erase_block_locked();
  (ok == results.size() ? out_ : err_)
      << ok << " of " << results.size() << " boards ok" << std::endl;
}

double BoardOutput::elapsed() const {
  return std::chrono::duration<double>(clock::now() - started_).count();
}

void BoardOutput::start(const std::string& phase, uint64_t total) {
  phase_ = phase;
  total_ = total;
  done_ = 0;
  plain_step_ = 0;
  started_ = shown_ = clock::now();
  switch (console_.style()) {
    case Style::terminal:
      console_.draw(board_, bar(0));
      break;
    case Style::plain:
      if (!console_.quiet())
        console_.line(board_, phase + (total ? " " + size_text(total) : std::string()) + " ...");
      break;
    case Style::json:
      if (!console_.quiet()) {
        console_.json(JsonObject()
                          .add("event", "start")
                          .add("port", port())
                          .add("phase", phase)
                          .add("total", total));
      }
      break;
  }
}

std::string BoardOutput::bar(uint64_t done) const {
  std::string head = port() + "  " + format("%-8s", phase_.c_str());
  double s = elapsed();
  if (total_ == 0) {
    static constexpr const char* spin = "|/-\\";
    return head + format(" [%c] %.1f s", spin[int(s * 8) % 4], s);
  }
  constexpr int width = 24;
  int filled = int(width * done / total_);
  std::string bars(size_t(filled), '#');
  bars.resize(width, '.');
  double rate = s > 0 ? done / s : 0;
  std::string left = rate > 0 && done < total_ ? duration_text((total_ - done) / rate) + " left"
                                               : duration_text(s);
  return head + " [" + bars + "] " + format("%3d%% ", int(100 * done / total_)) + size_text(done) +
         "/" + size_text(total_) + "  " + size_text(uint64_t(rate)) + "/s  " + left;
}

void BoardOutput::update(uint64_t done) {
  done_ = done;
  auto now = clock::now();
  switch (console_.style()) {
    case Style::terminal:
      if (now - shown_ >= 100ms) {
        shown_ = now;
        console_.draw(board_, bar(done));
      }
      break;
    case Style::plain:
      if (total_ > 0 && !console_.quiet()) {
        int step = int(4 * done / total_);
        if (step > plain_step_ && done < total_) {
          plain_step_ = step;
          console_.line(board_, phase_ + " " + format("%d%% ", 25 * step) + size_text(done) + "/" +
                                    size_text(total_));
        }
      }
      break;
    case Style::json:
      if (now - shown_ >= 250ms && !console_.quiet()) {
        shown_ = now;
        double s = elapsed();
        console_.json(JsonObject()
                          .add("event", "progress")
                          .add("port", port())
                          .add("phase", phase_)
                          .add("done", done)
                          .add("total", total_)
                          .add("elapsed_s", s)
                          .add("rate_Bps", s > 0 ? done / s : 0.0));
      }
      break;
  }
}

double BoardOutput::finish() {
  double s = elapsed();
  console_.clear(board_);
  if (console_.quiet()) return s;
  if (console_.style() == Style::json) {
    console_.json(JsonObject()
                      .add("event", "end")
                      .add("port", port())
                      .add("phase", phase_)
                      .add("done", done_)
                      .add("total", total_)
                      .add("elapsed_s", s));
  } else {
    std::string text = phase_ + " done in " + format("%.2f s", s);
    if (total_ > 0)
      text += ", " + size_text(total_) +
              format(" at %s/s", size_text(uint64_t(s > 0 ? total_ / s : 0)).c_str());
    console_.line(board_, text);
  }
  return s;
}

void BoardOutput::note(const std::string& text) {
  if (console_.quiet()) return;
  if (console_.style() == Style::json) {
    console_.json(JsonObject()
                      .add("event", "message")
                      .add("port", port())
                      .add("level", "info")
                      .add("text", text));
  } else {
    console_.line(board_, text);
  }
}

void BoardOutput::warning(const std::string& text) {
  if (console_.style() == Style::json) {
    console_.json(JsonObject()
                      .add("event", "message")
                      .add("port", port())
                      .add("level", "warning")
                      .add("text", text));
  } else {
    console_.line(board_, "warning: " + text);
  }
}

JsonObject BoardOutput::result_object() const {
  JsonObject o;
  o.add("event", "result").add("port", port()).add("status", "ok").add("exit", 0);
  return o;
}

void BoardOutput::result(const std::string& text, const JsonObject& object, bool requested_data) {
  if (console_.style() == Style::json) {
    console_.json(object);
  } else if (!console_.quiet() || requested_data) {
    console_.line(board_, text, requested_data);
  }
}

}  // namespace h7load
