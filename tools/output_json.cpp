// A board's report as JSON lines: a start, progress and end object per phase, messages, and the
// result object with every field a script needs.
#include "output_styles.h"

namespace h7load {
namespace {

using namespace std::chrono_literals;
using util::JsonObject;

JsonObject chip_fields(const ChipIdentity& chip) {
  JsonObject o;
  o.add_with_hex("chip_id", chip.id)
      .add("chip_text", chip.text)
      .add_with_hex("unique_id", chip.unique_id);
  return o;
}

class JsonReport : public ConsoleReport {
 public:
  using ConsoleReport::ConsoleReport;

  void ended(double s) override {
    console_.json(JsonObject()
                      .add("event", "end")
                      .add("port", port())
                      .add("phase", phase())
                      .add("done", done_)
                      .add("total", total_)
                      .add("elapsed_s", s));
  }

  void info(const BoardInfo& i) override {
    result(result_object()
               .add("command", "info")
               .add("protocol_revision", i.protocol_revision)
               .add("board_type", i.board_type)
               .add("board_revision", i.board_revision)
               .add_with_hex("area_size", i.area_size)
               .add("external_flash_size", i.external_flash_size)
               .add_with_hex("vector_words", i.vector_words));
  }

  void flashed(const Flashed& f) override {
    // An image found on the board already was checked by its CRC.
    Verify verified = f.up_to_date ? Verify::crc : f.verify;
    result(result_object()
               .add("command", "flash")
               .add("up_to_date", f.up_to_date)
               .add("bytes", uint64_t{f.up_to_date ? 0 : f.bytes})
               .add_with_hex("crc", f.crc)
               .add("verified", util::name_of(verify_names, verified))
               .add("rebooted", f.rebooted)
               .add("started", f.started)
               .add("application_says", f.application_says)
               .add("file", f.file)
               .add("format", std::string(format_name(f.format))));
  }

  void verified(const Verified& v) override {
    result(result_object().add("command", "verify").add(verify_fields(v)));
  }

  void read(const ReadDone& r) override {
    result(result_object()
               .add("command", "read")
               .add_with_hex("offset", r.offset)
               .add("bytes", r.bytes)
               .add_with_hex("crc", r.crc)
               .add("file", r.file));
  }

  void erased() override { result(result_object().add("command", "erase")); }

  void identified(const ChipIdentity& chip) override { chip_ = chip; }

  // What is known besides the failure: the phase under way, the offset where it applies, and
  // the board's identity once read.
  void failed(const Failure& f) override {
    JsonObject known;
    if (in_phase_) known.add("phase", phase());
    if (f.offset()) known.add_with_hex("offset", *f.offset());
    if (chip_) known.add(chip_fields(*chip_));
    console_.clear(board_);
    console_.error(f, port(), known);
  }

  void rebooted(const Rebooted& r) override {
    result(result_object()
               .add("command", "reboot")
               .add("started", r.started)
               .add("application_says", r.application_says));
  }

 protected:
  void started() override {
    if (console_.quiet()) return;
    console_.json(JsonObject()
                      .add("event", "start")
                      .add("port", port())
                      .add("phase", phase())
                      .add("total", total_));
  }

  void progressed(clock::time_point now) override {
    if (now - shown_ < 250ms || console_.quiet()) return;
    shown_ = now;
    double s = elapsed();
    console_.json(JsonObject()
                      .add("event", "progress")
                      .add("port", port())
                      .add("phase", phase())
                      .add("done", done_)
                      .add("total", total_)
                      .add("elapsed_s", s)
                      .add("rate_Bps", s > 0 ? static_cast<double>(done_) / s : 0.0));
  }

  void note(const std::string& text) override {
    if (!console_.quiet()) message("info", text);
  }

  void warning(const std::string& text) override { message("warning", text); }

 private:
  void message(const char* level, const std::string& text) {
    console_.json(JsonObject()
                      .add("event", "message")
                      .add("port", port())
                      .add("level", level)
                      .add("text", text));
  }

  JsonObject result_object() const {
    JsonObject o;
    o.add("event", "result").add("port", port()).add("status", "ok").add("exit", 0);
    return o;
  }

  // Every result carries the board's identity once the session has read it.
  void result(JsonObject object) {
    if (chip_) object.add(chip_fields(*chip_));
    console_.result(object);
  }

  std::optional<ChipIdentity> chip_;
};

}  // namespace

JsonObject verify_fields(const Verified& v) {
  JsonObject o;
  o.add("matches", v.board_crc == v.crc)
      .add_with_hex("crc", v.crc)
      .add_with_hex("board_crc", v.board_crc)
      .add("file", v.file)
      .add("format", std::string(format_name(v.format)));
  return o;
}

std::unique_ptr<Report> json_report(Console& console, size_t board) {
  return std::make_unique<JsonReport>(console, board);
}

}  // namespace h7load
