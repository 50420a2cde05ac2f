// The whole update of the example application on the emulated board, the state the application
// is entered with, and byte streams with faults in them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>

#include "board_port.h"
#include "failure.h"
#include "image.h"
#include "operations.h"
#include "output.h"
#include "tests/e2e/session.h"

namespace e2e {
namespace {

uint32_t le32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
         uint32_t{b[at + 3]} << 24;
}

class Update : public ::testing::Test {
 protected:
  Update() : board(board_options()), client(board), app(read_file(target_file("example-app.bin"))) {
    client.run_for(20ms);  // the bootloader starts serving
  }
  void TearDown() override {
    for (const std::string& e : client.errors()) ADD_FAILURE() << e;
  }

  emu::Board board;
  Session client;
  std::vector<uint8_t> app;
};

TEST_F(Update, ExampleAppIsInstalledAndEnteredAsPromised) {
  ASSERT_NO_THROW(client.update(app));
  ASSERT_EQ(client.run_for(1s).stop, emu::Stop::handoff);
  EXPECT_TRUE(std::ranges::equal(area(board.chip()), padded(app)));

  const std::vector<emu::Handoff> h = client.handoffs();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].pc, le32(app, 4) & ~1u);
  EXPECT_EQ(h[0].msp, le32(app, 0));
  EXPECT_EQ(h[0].psp, le32(app, 0));
  EXPECT_EQ(h[0].control & 1u, 0u);  // privileged
  EXPECT_EQ(h[0].primask, 1u);
  EXPECT_EQ(h[0].basepri, 0x30u);
  EXPECT_EQ(h[0].vtor, APP_BASE);
  EXPECT_FALSE(h[0].icache);
  EXPECT_FALSE(h[0].dcache);
  EXPECT_EQ(h[0].apb1lenr, 0u);
  EXPECT_EQ(h[0].apb1henr, 0u);
  EXPECT_EQ(h[0].apb2enr, 0u);
  EXPECT_EQ(h[0].apb1llpenr, 0u);
  EXPECT_EQ(h[0].apb1hlpenr, 0u);
  EXPECT_EQ(h[0].apb2lpenr, 0u);
  EXPECT_TRUE(h[0].flash_locked);
  EXPECT_TRUE(h[0].led_pin_high);

  EXPECT_TRUE(client.wait_for_text(APP_BANNER, 50ms)) << client.text();
}

TEST_F(Update, TwoCommandsInFlightGiveTheSameImage) {
  ASSERT_NO_THROW(client.update(app, 2));
  ASSERT_EQ(client.run_for(1s).stop, emu::Stop::handoff);
  EXPECT_TRUE(std::ranges::equal(area(board.chip()), padded(app)));
}

// A second update over the first: its erase finds every sector of the image programmed and
// erases each, and its programs follow those erases (the first update erased nothing).
TEST_F(Update, SecondUpdateErasesTheProgrammedSectorsAndProgramsThem) {
  ASSERT_NO_THROW(client.identify());
  ASSERT_EQ(client.erase(), Status::ok);
  ASSERT_EQ(client.program_image(app), Status::ok);
  ASSERT_NO_THROW(client.update(app));
  ASSERT_EQ(client.run_for(1s).stop, emu::Stop::handoff);
  EXPECT_TRUE(std::ranges::equal(area(board.chip()), padded(app)));
}

// A board whose crystal never starts: the bootloader gives it up after its time limit and runs
// from HSI at the same rates, so a host syncs and updates it as any other.
class DeadCrystal : public ::testing::Test {
 protected:
  static emu::Options options() {
    emu::Options o = board_options();
    o.hse = emu::Hse::dead;
    return o;
  }
  DeadCrystal() : board(options()), client(board), app(read_file(target_file("example-app.bin"))) {
    client.run_for(150ms);  // the crystal's 100 ms, then the bootloader starts serving
  }
  void TearDown() override {
    for (const std::string& e : client.errors()) ADD_FAILURE() << e;
  }

  emu::Board board;
  Session client;
  std::vector<uint8_t> app;
};

TEST_F(DeadCrystal, SyncsAndIsUpdated) {
  ASSERT_EQ(client.sync(), Status::ok);
  ASSERT_NO_THROW(client.update(app));
  ASSERT_EQ(client.run_for(1s).stop, emu::Stop::handoff);
  EXPECT_TRUE(std::ranges::equal(area(board.chip()), padded(app)));
  EXPECT_TRUE(client.wait_for_text(APP_BANNER, 50ms)) << client.text();
}

// One data byte of a program command lost on the line, the next command right behind it: the
// first one takes its EOC as its last data byte and the next command byte as its EOC, and is
// refused at once. The host then waits for a quiet line, syncs and starts again from the
// erase, which gives the whole image.
TEST_F(Update, DroppedProgramByteIsRefusedAndTheUpdateStartsAgain) {
  ASSERT_NO_THROW(client.identify());
  ASSERT_EQ(client.erase(), Status::ok);
  ASSERT_EQ(client.program(std::span(app).first(MAX_PROGRAM)), Status::ok);

  std::vector<uint8_t> stream{0x27, 8};
  stream.insert(stream.end(), app.begin() + MAX_PROGRAM, app.begin() + MAX_PROGRAM + 7);
  stream.push_back(0x20);
  stream.insert(stream.end(), {0x27, 8});
  stream.insert(stream.end(), app.begin() + MAX_PROGRAM + 8, app.begin() + MAX_PROGRAM + 16);
  stream.push_back(0x20);
  // The refused command answers first; the bytes after it are read as commands, and one of them
  // may answer too.
  client.transact(stream, 0, 5ms);
  EXPECT_EQ(client.text().substr(0, 2), "\x12\x13") << "the invalid pair first";

  ASSERT_EQ(client.run_for(1100ms).stop, emu::Stop::time);
  ASSERT_NO_THROW(client.update(app));
  ASSERT_EQ(client.run_for(1s).stop, emu::Stop::handoff);
  EXPECT_TRUE(std::ranges::equal(area(board.chip()), padded(app)));
}

// An EOC that comes after its limit: the command is refused when the limit passes, the late
// EOC is then read as a command byte and ignored, and the line stays in step. In time, the same
// command is carried out. A refused program command loses its data: programs are refused until
// the next erase.
struct LateEoc {
  std::string name;
  std::vector<uint8_t> command;  // without its EOC
  std::chrono::milliseconds delay;
  Status first, second;  // the reply before the EOC is sent, the reply to the EOC
  bool loses_data = false;
};

class LateEocTest : public Update, public ::testing::WithParamInterface<LateEoc> {};

TEST_P(LateEocTest, IsAnsweredAsItsLimitSays) {
  ASSERT_NO_THROW(client.identify());
  ASSERT_EQ(client.erase(), Status::ok);
  const LateEoc& row = GetParam();
  const uint64_t sent = board.now_ns();
  const Status before = client.transact(row.command, 0, row.delay);
  EXPECT_EQ(before, row.first) << name(before);
  const auto eoc_at = sent + static_cast<uint64_t>(std::chrono::nanoseconds(row.delay).count());
  client.run_for(std::chrono::nanoseconds(eoc_at - board.now_ns()));
  const Status after = client.transact(std::array<uint8_t, 1>{0x20}, 0, 10ms);
  EXPECT_EQ(after, row.second) << name(after);
  EXPECT_EQ(client.sync(), Status::ok);

  if (row.loses_data) {
    EXPECT_EQ(client.program_image(app), Status::invalid);
    ASSERT_EQ(client.erase(), Status::ok);
  }
  ASSERT_EQ(client.program_image(app), Status::ok);
  const std::optional<uint32_t> crc = client.checksum();
  EXPECT_EQ(crc, area_crc(app));
}

std::vector<uint8_t> program_of(size_t n) {
  std::vector<uint8_t> c{0x27, static_cast<uint8_t>(n)};
  c.resize(2 + n, 0xA5);
  return c;
}

INSTANTIATE_TEST_SUITE_P(
    Streams, LateEocTest,
    ::testing::Values(LateEoc{"SyncInTime", {0x21}, 1ms, Status::none, Status::ok},
                      LateEoc{"SyncLate", {0x21}, 3ms, Status::invalid, Status::none},
                      LateEoc{"ProgramLate", program_of(32), 250ms, Status::invalid, Status::none,
                              true}),
    [](const auto& info) { return info.param.name; });

// A host that follows the command descriptions alone, step by step, in ways that leave the
// upload unverified when its reboot comes. It is told so: the reboot gets the failed pair and the
// image does not start, or the image starts whole; never the ok pair with nothing started.
struct SpecHostCase {
  std::string name;
  // Extra bytes sent after the first program command, and whether to send the checksum and
  // after it a sync and identification.
  std::vector<uint8_t> during_upload;
  bool refuse_second_command = false;
  bool checksum = true;
  bool sync_after_checksum = false;
};

void PrintTo(const SpecHostCase& c, std::ostream* os) {
  *os << c.name;
}

class SpecHost : public Update, public ::testing::WithParamInterface<SpecHostCase> {
 protected:
  std::vector<uint8_t> program_frame(size_t offset) const {
    const size_t n = std::min(MAX_PROGRAM, app.size() - offset);
    std::vector<uint8_t> f{0x27, static_cast<uint8_t>(n)};
    f.insert(f.end(), app.begin() + static_cast<std::ptrdiff_t>(offset),
             app.begin() + static_cast<std::ptrdiff_t>(offset + n));
    f.push_back(0x20);
    return f;
  }
};

TEST_P(SpecHost, IsToldWhenItsRebootStartsNothing) {
  const SpecHostCase& c = GetParam();
  ASSERT_EQ(app.size() % 4, 0u);
  ASSERT_GT(app.size(), 2 * MAX_PROGRAM);
  ASSERT_NO_THROW(client.identify());
  ASSERT_EQ(client.erase(), Status::ok);
  for (size_t offset = 0, frame = 0; offset < app.size(); offset += MAX_PROGRAM, ++frame) {
    std::vector<uint8_t> f = program_frame(offset);
    if (frame == 1 && c.refuse_second_command) {
      f.back() = 0x21;  // a wrong EOC: refused; the host sends the command again
      EXPECT_EQ(client.transact(f, 0, 1s), Status::invalid);
      f.back() = 0x20;
    }
    client.transact(f, 0, 1s);
    if (frame == 0 && !c.during_upload.empty()) client.transact(c.during_upload, 0, 1s);
  }
  if (c.checksum) client.checksum();
  if (c.sync_after_checksum) {
    ASSERT_NO_THROW(client.identify());
  }
  const Status reboot = client.reboot();
  const bool started = client.run_for(1s).stop == emu::Stop::handoff;
  if (started) {
    EXPECT_TRUE(std::ranges::equal(area(board.chip()), padded(app))) << "started a partial image";
  } else {
    EXPECT_NE(reboot, Status::ok) << "the reboot answered ok and nothing started";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpecHost,
    ::testing::Values(SpecHostCase{"RebootWithoutChecksum", {}, false, false},
                      SpecHostCase{"SyncAndIdentifyBeforeReboot", {}, false, true, true},
                      SpecHostCase{"RefusedProgramCommandSentAgain", {}, true},
                      SpecHostCase{"ReadOffsetResetDuringUpload", {0x22, 0x00, 0x20}},
                      SpecHostCase{"NoOpDuringUpload", {0x31, 0x20}}),
    [](const auto& info) { return info.param.name; });

// h7load's flash on the emulated board, whose first flash word does not program at the first
// reboot (or at every one): the failed pair tells h7load that nothing started; it checks the
// image once more and reboots again, and says so when that fails too.
struct FailedRebootCase {
  std::string name;
  bool fails_again;
};

void PrintTo(const FailedRebootCase& c, std::ostream* os) {
  *os << c.name;
}

class FailedReboot : public ::testing::TestWithParam<FailedRebootCase> {};

TEST_P(FailedReboot, IsCheckedAndTriedOnceMore) {
  emu::Board board(board_options());
  auto port = std::make_unique<h7load::BoardPort>(board);
  port->run_for(20ms);
  unsigned reboots = 0;
  port->set_line([&](std::vector<uint8_t>& frame) {
    if (frame != std::vector<uint8_t>{h7load::wire::reboot, h7load::wire::eoc}) return;
    if (++reboots == 1) board.chip().fail_program(APP_BASE);
    if (reboots == 2 && !GetParam().fails_again) board.chip().clear_faults();
  });
  const std::string name = port->name();
  std::ostringstream out, err;
  h7load::Console console(h7load::Style::json, false, out, err);
  console.set_boards({name});
  h7load::BoardOutput output(console, 0);
  const std::vector<uint8_t> app = read_file(target_file("example-app.bin"));
  const h7load::Image image = h7load::parse_image(app, "example-app.bin");
  h7load::Session session(std::move(port), h7load::Settings{}, output.report());
  if (GetParam().fails_again) {
    try {
      h7load::run_flash(session, {image});
      ADD_FAILURE() << "flash reported success: " << out.str();
    } catch (const h7load::Failure& f) {
      EXPECT_EQ(f.exit(), h7load::Exit::board);
      EXPECT_NE(std::string(f.what()).find("answered the reboot with 12 11"), std::string::npos)
          << f.what();
    }
    EXPECT_EQ(reboots, 2u);
  } else {
    ASSERT_NO_THROW(h7load::run_flash(session, {image})) << out.str();
    EXPECT_NE(out.str().find(R"("rebooted":true,"started":true)"), std::string::npos) << out.str();
    EXPECT_TRUE(std::ranges::equal(area(board.chip()), padded(app)));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedReboot,
                         ::testing::Values(FailedRebootCase{"Once", false},
                                           FailedRebootCase{"Twice", true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
