// The commands on one board, through the library, against h7sim.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "crc_oracle.h"
#include "failure.h"
#include "operations.h"
#include "support.h"

namespace {

using namespace h7load;
using h7test::make_app;
using h7test::SimBoard;
using h7test::TempDir;

class OnSim : public testing::Test {
 protected:
  OnSim() : board_(dir_ / "flash.bin") { console_.set_boards({board_.port()}); }

  // Runs `work` on a fresh session; the output goes to out_ as JSON lines.
  template <class Work>
  void session(Work work) {
    BoardOutput out(console_, 0);
    Session s(open_port(board_.port(), default_baud), Settings{}, out.report());
    work(s);
  }

  Image image(size_t size, uint32_t seed) { return parse_image(make_app(size, seed), "app.bin"); }

  std::string output() const { return out_.str(); }

  TempDir dir_;
  SimBoard board_;
  std::ostringstream out_, err_;
  Console console_{Style::json, false, out_, err_};
};

TEST_F(OnSim, InfoReportsTheBoardAndTheChip) {
  session(run_info);
  std::string o = output();
  for (const char* field :
       {R"("protocol_revision":5)", R"("board_type":1070)", R"("board_revision":0)",
        R"("area_size":1703936)", R"("external_flash_size":0)", R"("chip_id":537093200)",
        R"("chip_text":"STM32H743/753/750,V")", R"("vector_words":[4294967295,)"}) {
    EXPECT_NE(o.find(field), std::string::npos) << field << " in " << o;
  }
}

struct FlashCase {
  const char* label;
  size_t size;
  Verify verify;
  unsigned window;
  friend void PrintTo(const FlashCase& c, std::ostream* os) { *os << c.label; }
};

class Flash : public OnSim, public testing::WithParamInterface<FlashCase> {};

TEST_P(Flash, WritesTheWholeImageAndReboots) {
  const auto& c = GetParam();
  Image img = image(c.size, 11);
  session([&](Session& s) { run_flash(s, {img, true, c.verify, false, c.window}); });
  EXPECT_NE(output().find(R"("command":"flash","up_to_date":false,"bytes":)" +
                          std::to_string(img.bytes.size())),
            std::string::npos)
      << output();
  EXPECT_NE(output().find(R"("rebooted":true,"started":true)"), std::string::npos);
  board_.stop();
  // The first 32 bytes come last, with the reboot.
  EXPECT_EQ(board_.area(img.bytes.size()), img.bytes);
}

INSTANTIATE_TEST_SUITE_P(Ways, Flash,
                         testing::Values(FlashCase{"crc_two_in_flight", 40000, Verify::crc, 2},
                                         FlashCase{"readback_two_in_flight", 20000,
                                                   Verify::readback, 2},
                                         FlashCase{"stop_and_wait", 5000, Verify::crc, 1},
                                         // Not a multiple of 252 or 32: the last command is short.
                                         FlashCase{"odd_length", 1001, Verify::readback, 2}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(OnSim, UpToDateAlreadyOnlyReboots) {
  Image img = image(8000, 3);
  session([&](Session& s) { run_flash(s, {img, true, Verify::crc, false, 2}); });
  board_.reset();
  out_.str("");
  session([&](Session& s) { run_flash(s, {img, true, Verify::crc, false, 2}); });
  EXPECT_NE(output().find(R"("up_to_date":true)"), std::string::npos) << output();
  EXPECT_EQ(output().find(R"("phase":"erase")"), std::string::npos) << output();
  EXPECT_NE(output().find(R"("rebooted":true,"started":true)"), std::string::npos);
  board_.reset();
  out_.str("");
  session([&](Session& s) { run_flash(s, {img, false, Verify::crc, true, 2}); });
  EXPECT_NE(output().find(R"("phase":"erase")"), std::string::npos) << "--force flashes anyway";
}

TEST_F(OnSim, VerifyComparesTheBoardsChecksum) {
  Image img = image(3000, 5);
  session([&](Session& s) { run_flash(s, {img, false, Verify::none, false, 2}); });
  session([&](Session& s) { run_verify(s, img); });
  EXPECT_NE(output().find(R"("matches":true)"), std::string::npos);
  Image other = img;
  other.bytes[2999] ^= 1;
  try {
    session([&](Session& s) { run_verify(s, other); });
    FAIL() << "a different image verified";
  } catch (const Failure& f) {
    EXPECT_EQ(f.exit(), Exit::board);
    EXPECT_NE(std::string(f.what()).find(board_.port() + ": differs from the image"),
              std::string::npos)
        << f.what();
  }
}

TEST_F(OnSim, ReadCutsAnyRangeOutOfTheArea) {
  Image img = image(2000, 9);
  session([&](Session& s) { run_flash(s, {img, true, Verify::crc, false, 2}); });
  board_.reset();
  auto file = dir_ / "read.bin";
  // Unaligned at both ends, reaching past the image into erased flash.
  session([&](Session& s) { run_read(s, file, 1001, 1500); });
  std::vector<uint8_t> expected(img.bytes.begin() + 1001, img.bytes.end());
  expected.resize(1500, 0xFF);
  EXPECT_EQ(h7test::read_file(file), expected);
  try {
    session([&](Session& s) { run_read(s, file, 0x19FFF0, 0x20); });
    FAIL() << "read past the area";
  } catch (const Failure& f) {
    EXPECT_EQ(f.exit(), Exit::usage);
  }
}

// Passes every byte on, but gives the read-back commands it is told of (by their order among
// the read-back commands written) a length that is not a multiple of 4: the board refuses them.
class SpoilingPort : public Port {
 public:
  SpoilingPort(std::unique_ptr<Port> inner, std::vector<int> spoiled)
      : Port(inner->name()), inner_(std::move(inner)), spoiled_(std::move(spoiled)) {}
  void write(std::span<const uint8_t> bytes) override {
    std::vector<uint8_t> b(bytes.begin(), bytes.end());
    if (b.size() == 3 && b[0] == wire::read_back &&
        std::ranges::count(spoiled_, read_backs_++) != 0) {
      b[1] = 0xFD;
    }
    inner_->write(b);
  }
  size_t read(std::span<uint8_t> buffer, std::chrono::milliseconds limit) override {
    return inner_->read(buffer, limit);
  }
  void set_baud(uint32_t baud) override { inner_->set_baud(baud); }

 private:
  std::unique_ptr<Port> inner_;
  std::vector<int> spoiled_;
  int read_backs_ = 0;
};

// One refused chunk, with another command in flight behind it, is read again after a resync;
// a second refusal ends the read with the board's answer.
TEST_F(OnSim, ReadRetriesARefusedChunkOnce) {
  Image img = image(3000, 4);
  session([&](Session& s) { run_flash(s, {img, true, Verify::crc, false, 2}); });
  board_.reset();
  auto file = dir_ / "read.bin";
  const auto read_with = [&](std::vector<int> spoiled) {
    BoardOutput out(console_, 0);
    Session s(std::make_unique<SpoilingPort>(open_port(board_.port(), default_baud), spoiled),
              Settings{}, out.report());
    run_read(s, file, 0, 3000);
  };
  read_with({5});
  EXPECT_EQ(h7test::read_file(file), img.bytes);
  EXPECT_NE(output().find("read back at offset 0x4EC"), std::string::npos) << output();

  // The pass after the resync sends the same commands again, from the first on.
  const int first_of_second_pass = 5 + 1 + 1;
  try {
    read_with({5, first_of_second_pass + 5});
    FAIL() << "a read with two refused chunks succeeded";
  } catch (const Failure& f) {
    EXPECT_EQ(f.exit(), Exit::board);
    EXPECT_NE(std::string(f.what()).find("12 13"), std::string::npos) << f.what();
  }
}

TEST_F(OnSim, EraseLeavesTheAreaBlank) {
  Image img = image(2000, 1);
  session([&](Session& s) { run_flash(s, {img, true, Verify::crc, false, 2}); });
  board_.reset();
  session(run_erase);
  std::vector<uint8_t> blank;
  session([&](Session& s) {
    EXPECT_EQ(s.client().checksum([] {}), oracle::area_crc(blank, s.area_size()));
  });
  session(run_reboot);
  board_.stop();
  EXPECT_EQ(board_.area(2000), std::vector<uint8_t>(2000, 0xFF));
}

}  // namespace
