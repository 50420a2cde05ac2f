// h7load's own comparisons, on a line that spoils one byte: a program command's data byte changed
// on the way to the board, or a read-back byte on the way back. flash and verify end with exit
// status 1 and "did not verify", and flash sends no reboot, so the bootloader never writes the
// first 32 bytes of the image it did not verify.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>

#include "client.h"
#include "failure.h"
#include "operations.h"
#include "support.h"

namespace {

using namespace h7load;
using h7test::make_app;
using h7test::SimBoard;
using h7test::TempDir;

// Passes every byte on, except one: data byte `byte` of program command `program` sent, or (when
// `program` is negative) byte `byte` of the read back's first reply. Every command written goes to
// `sent`, which outlives the port (the session owns the port).
class OneByteSpoiled : public Port {
 public:
  using Sent = std::vector<std::vector<uint8_t>>;
  OneByteSpoiled(std::unique_ptr<Port> inner, int program, size_t byte, Sent& sent)
      : Port(inner->name()),
        inner_(std::move(inner)),
        program_(program),
        byte_(byte),
        sent_(sent) {}

  void write(std::span<const uint8_t> bytes) override {
    std::vector<uint8_t> b(bytes.begin(), bytes.end());
    if (!b.empty() && b[0] == wire::program && programs_++ == program_) b[2 + byte_] ^= 0x01;
    if (!b.empty() && b[0] == wire::read_back && !read_back_) read_back_ = true;
    sent_.push_back(b);
    inner_->write(b);
  }
  size_t read(std::span<uint8_t> buffer, std::chrono::milliseconds limit) override {
    const size_t n = inner_->read(buffer, limit);
    if (program_ >= 0 || !read_back_) return n;
    // The read back starts at offset 0; byte `byte` of its data is changed.
    if (reply_bytes_ <= byte_ && byte_ < reply_bytes_ + n) buffer[byte_ - reply_bytes_] ^= 0x01;
    reply_bytes_ += n;
    return n;
  }
  void set_baud(uint32_t baud) override { inner_->set_baud(baud); }

  // Whether a reboot command was written.
  static bool rebooted(const Sent& sent) {
    return std::ranges::any_of(sent, [](const auto& c) {
      return c.size() == 2 && c[0] == wire::reboot && c[1] == wire::eoc;
    });
  }

 private:
  std::unique_ptr<Port> inner_;
  int program_;
  size_t byte_;
  int programs_ = 0;
  bool read_back_ = false;
  size_t reply_bytes_ = 0;  // received since the first read-back command
  Sent& sent_;
};

struct SpoilCase {
  const char* name;
  Verify verify;
  int program;  // which program command's data byte; -1: the read back's first reply instead
  size_t byte;
  const char* says;
  std::optional<uint32_t> offset;  // where the comparison found the difference
};

class SpoiledByte : public testing::TestWithParam<SpoilCase> {};

TEST_P(SpoiledByte, FlashDoesNotVerifyAndSendsNoReboot) {
  const SpoilCase& c = GetParam();
  TempDir dir;
  SimBoard board(dir / "flash.bin");
  std::ostringstream out, err;
  Console console(Style::json, false, out, err);
  console.set_boards({board.port()});
  console.set_command("flash");
  const Image image = parse_image(make_app(2000, 11), "app.bin");
  BoardOutput report(console, 0);
  OneByteSpoiled::Sent sent;
  auto port = std::make_unique<OneByteSpoiled>(open_port(board.port(), default_baud), c.program,
                                               c.byte, sent);
  try {
    Session s(std::move(port), Settings{}, report.report());
    run_flash(s, {image, true, c.verify, false, max_window});
    FAIL() << "a flash over a spoiled byte succeeded";
  } catch (const Failure& f) {
    EXPECT_EQ(f.code(), ErrorCode::did_not_verify) << f.what();
    EXPECT_NE(std::string(f.what()).find(c.says), std::string::npos) << f.what();
    EXPECT_EQ(f.offset(), c.offset) << f.what();
    // The error result carries the command, the offset where there is one, and the chip read at
    // the start; no phase is under way after the comparison.
    report.report().failed(f);
    std::string text = out.str();
    std::string result = text.substr(text.rfind('\n', text.size() - 2) + 1);
    EXPECT_NE(result.find(R"("error_code":"did_not_verify")"), std::string::npos) << result;
    EXPECT_NE(result.find(R"("command":"flash")"), std::string::npos) << result;
    EXPECT_NE(result.find(R"("chip_id":537093200)"), std::string::npos) << result;
    EXPECT_EQ(result.find(R"("phase":)"), std::string::npos) << result;
    EXPECT_EQ(result.find(R"("offset":)") != std::string::npos, c.offset.has_value()) << result;
    if (c.offset) {
      EXPECT_NE(result.find(R"("offset":)" + std::to_string(*c.offset)), std::string::npos)
          << result;
    }
  }
  EXPECT_FALSE(OneByteSpoiled::rebooted(sent)) << "a reboot was sent";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpoiledByte,
    testing::Values(SpoilCase{"crc_first_command", Verify::crc, 0, 40,
                              "did not verify: the board's CRC is", std::nullopt},
                    SpoilCase{"crc_last_command", Verify::crc, 7, 3,
                              "did not verify: the board's CRC is", std::nullopt},
                    SpoilCase{"readback_data_sent", Verify::readback, 3, 100,
                              "did not verify: the board's CRC is", std::nullopt},
                    SpoilCase{"readback_reply", Verify::readback, -1, 100,
                              "did not verify: the flash differs from the image at offset 0x64",
                              0x64}),
    [](const auto& info) { return std::string(info.param.name); });

// verify compares the board's CRC with the image's: an image one bit off does not match.
TEST(SpoiledImage, VerifyDoesNotMatch) {
  TempDir dir;
  SimBoard board(dir / "flash.bin");
  std::ostringstream out, err;
  Console console(Style::json, false, out, err);
  console.set_boards({board.port()});
  auto bytes = make_app(2000, 12);
  {
    BoardOutput report(console, 0);
    Session s(open_port(board.port(), default_baud), Settings{}, report.report());
    run_flash(s, {parse_image(bytes, "app.bin"), false, Verify::crc, false, max_window});
  }
  bytes[1500] ^= 0x80;
  BoardOutput report(console, 0);
  Session s(open_port(board.port(), default_baud), Settings{}, report.report());
  try {
    run_verify(s, parse_image(bytes, "app.bin"));
    FAIL() << "an image one bit off verified";
  } catch (const Failure& f) {
    EXPECT_EQ(f.exit(), Exit::board) << f.what();
  }
}

}  // namespace
