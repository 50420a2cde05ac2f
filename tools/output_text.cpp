// A board's report as text: a progress line on a terminal, plain lines in a log.
#include <iomanip>
#include <sstream>

#include "output_styles.h"
#include "util/format.h"
#include "util/hex.h"

namespace h7load {
namespace {

using namespace std::chrono_literals;
using util::format;
using util::hex;

std::string size_text(uint64_t bytes) {
  if (bytes < 10 * 1024) return format("%llu B", static_cast<unsigned long long>(bytes));
  return format("%.1f KiB", static_cast<double>(bytes) / 1024.0);
}

std::string duration_text(double s) {
  int t = int(s + 0.5);
  return format("%d:%02d", t / 60, t % 60);
}

class TextReport : public ConsoleReport {
 public:
  using ConsoleReport::ConsoleReport;

  void ended(double s) override {
    std::string text = std::string(phase()) + " done in " + format("%.2f s", s);
    if (total_ > 0)
      text += ", " + size_text(total_) +
              format(" at %s/s",
                     size_text(uint64_t(s > 0 ? static_cast<double>(total_) / s : 0)).c_str());
    console_.line(board_, text);
  }

  void info(const BoardInfo& i) override {
    std::ostringstream t;
    t << port() << ":\n"
      << "  protocol revision  " << i.protocol_revision << '\n'
      << "  board type         " << i.board_type << ", revision " << i.board_revision << '\n'
      << "  firmware area      " << i.area_size << " bytes (" << hex(i.area_size, 0) << ")\n"
      << "  external flash     " << i.external_flash_size << " bytes\n"
      << "  chip               " << hex(i.chip.id) << "  " << i.chip.text << '\n'
      << "  unique ID          " << hex(i.chip.unique_id[0]) << ' ' << hex(i.chip.unique_id[1])
      << ' ' << hex(i.chip.unique_id[2]) << '\n'
      << "  vector words       " << hex(i.vector_words[0]) << ' ' << hex(i.vector_words[1]) << ' '
      << hex(i.vector_words[2]) << ' ' << hex(i.vector_words[3]);
    // The data asked for: shown under --quiet too, headed by the port's name.
    console_.line(board_, t.str(), true);
  }

  void flashed(const Flashed& f) override {
    std::ostringstream t;
    if (f.up_to_date) {
      t << "up to date already";
    } else {
      t << "flashed " << f.bytes << " bytes, CRC " << hex(f.crc)
        << (f.verify == Verify::none ? " (not verified)" : " verified");
    }
    t << (!f.rebooted ? "; not rebooted"
          : f.started ? "; rebooted, the image runs"
                      : "; rebooted, the board stays in the bootloader")
      << " (" << std::fixed << std::setprecision(2) << f.seconds << " s)";
    result(t.str());
  }

  void verified(const Verified& v) override {
    result("matches the image (CRC " + hex(v.crc) + ")");
  }

  void read(const ReadDone& r) override {
    result("read " + std::to_string(r.bytes) + " bytes from offset " + hex(r.offset, 0) + " into " +
           (r.file == "-" ? std::string("standard output") : r.file));
  }

  void erased() override {
    result("erased; the board stays in the bootloader until 'h7load reboot' or a reset");
  }

  void rebooted(const Rebooted& r) override {
    result(r.started ? "rebooted; the bootloader has handed over to the application"
                     : "rebooted; the board stays in the bootloader: the image in flash is not "
                       "startable (its first words are erased, as after an update that was cut "
                       "short or not verified, or its reset vector lies outside the area); flash "
                       "an image with 'h7load flash FILE'");
  }

  // The text names the chip in info's result only.
  void identified(const ChipIdentity&) override {}

  void failed(const Failure& f) override {
    console_.clear(board_);
    console_.error(f, port());
  }

 protected:
  void started() override {
    plain_step_ = 0;
    if (console_.style() == Style::terminal) {
      console_.draw(board_, bar());
    } else if (!console_.quiet()) {
      console_.line(board_,
                    std::string(phase()) + (total_ ? " " + size_text(total_) : "") + " ...");
    }
  }

  void progressed(clock::time_point now) override {
    if (console_.style() == Style::terminal) {
      if (now - shown_ >= 100ms) {
        shown_ = now;
        console_.draw(board_, bar());
      }
    } else if (total_ > 0 && !console_.quiet()) {
      // A line at each quarter, for a log that must stay short.
      int step = int(4 * done_ / total_);
      if (step > plain_step_ && done_ < total_) {
        plain_step_ = step;
        console_.line(board_, std::string(phase()) + " " + format("%d%% ", 25 * step) +
                                  size_text(done_) + "/" + size_text(total_));
      }
    }
  }

  void note(const std::string& text) override {
    if (!console_.quiet()) console_.line(board_, text);
  }

  void warning(const std::string& text) override { console_.line(board_, "warning: " + text); }

 private:
  void result(const std::string& text) {
    if (!console_.quiet()) console_.line(board_, text);
  }

  std::string bar() const {
    std::string head = port() + "  " + format("%-8s", phase());
    double s = elapsed();
    if (total_ == 0) {
      static constexpr const char* spin = "|/-\\";
      return head + format(" [%c] %.1f s", spin[int(s * 8) % 4], s);
    }
    constexpr int width = 24;
    int filled = int(width * done_ / total_);
    std::string bars(size_t(filled), '#');
    bars.resize(width, '.');
    double rate = s > 0 ? static_cast<double>(done_) / s : 0;
    std::string left = rate > 0 && done_ < total_
                           ? duration_text(static_cast<double>(total_ - done_) / rate) + " left"
                           : duration_text(s);
    return head + " [" + bars + "] " + format("%3d%% ", int(100 * done_ / total_)) +
           size_text(done_) + "/" + size_text(total_) + "  " + size_text(uint64_t(rate)) + "/s  " +
           left;
  }

  int plain_step_ = 0;
};

}  // namespace

std::unique_ptr<Report> text_report(Console& console, size_t board) {
  return std::make_unique<TextReport>(console, board);
}

}  // namespace h7load
