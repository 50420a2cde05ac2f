// h7load as a user runs it: exit statuses from real causes, several boards at once, TCP, an
// upload cut off, the environment and the line options.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "crc_oracle.h"
#include "port.h"
#include "support.h"
#include "target_build.h"

namespace {

using namespace std::chrono_literals;
using h7test::make_app;
using h7test::Result;
using h7test::SimBoard;
using h7test::TempDir;

std::string all(const Result& r) {
  return "exit " + std::to_string(r.exit) + "\nout:\n" + r.out + "\nerr:\n" + r.err;
}

class Cli : public testing::Test {
 protected:
  // Waits until the h7load started by h7load_async has written `text` on standard output.
  void await_output(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + 45s;  // sanitizer builds are slow
    while (h7test::read_text(dir_ / "async.out").find(text) == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << h7test::read_text(dir_ / "async.err");
      std::this_thread::sleep_for(2ms);
    }
  }
  std::string app(const std::string& name, size_t size, uint32_t seed) {
    auto path = dir_ / name;
    h7test::write_file(path, make_app(size, seed));
    return path.string();
  }
  TempDir dir_;
};

// Causes the tool finds before it reaches a board; the port named is never opened.
struct RefusedCase {
  const char* label;
  std::vector<std::string> args;  // "IMG" stands for a good image, "PORT" for a missing port
  int exit;
  const char* says;
  friend void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.label; }
};

class Refused : public Cli, public testing::WithParamInterface<RefusedCase> {};

TEST_P(Refused, WithItsExitStatusAndAReason) {
  const auto& c = GetParam();
  h7test::write_file(dir_ / "cut.hex", std::string(":020000040802F0\n:10000000"));
  auto bad_vectors = make_app(256, 1);
  std::fill(bad_vectors.begin() + 4, bad_vectors.begin() + 8, 0xFF);
  h7test::write_file(dir_ / "erased-reset.bin", bad_vectors);
  std::vector<std::string> args;
  for (const auto& a : c.args) {
    args.push_back(a == "IMG"      ? app("app.bin", 512, 1)
                   : a == "PORT"   ? (dir_ / "no-such-port").string()
                   : a == "CUT"    ? (dir_ / "cut.hex").string()
                   : a == "ERASED" ? (dir_ / "erased-reset.bin").string()
                                   : a);
  }
  Result r = h7test::h7load(args, dir_);
  EXPECT_EQ(r.exit, c.exit) << all(r);
  EXPECT_NE(r.err.find(std::string("h7load: ")), std::string::npos) << all(r);
  EXPECT_NE(r.err.find(c.says), std::string::npos) << all(r);
  EXPECT_NE(r.err.find("\n  try: "), std::string::npos) << "every error says what to try\n"
                                                        << all(r);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, Refused,
    testing::Values(
        RefusedCase{"no_command", {}, 2, "subcommand is required"},
        RefusedCase{"flash_without_file", {"flash"}, 2, "FILE is required"},
        RefusedCase{"window_beyond_the_queue",
                    {"-p", "PORT", "flash", "IMG", "--window", "3"},
                    2,
                    "--window"},
        RefusedCase{"fast_baud_without_divisor",
                    {"-p", "PORT", "--fast-baud", "7000000", "info"},
                    2,
                    "not a rate the board can run at"},
        RefusedCase{"fast_baud_below_the_floor",
                    {"-p", "PORT", "--fast-baud", "9599", "info"},
                    2,
                    "not a rate the board can run at (9600 to 6451612 baud"},
        RefusedCase{
            "verify_method", {"-p", "PORT", "flash", "IMG", "--verify", "md5"}, 2, "--verify"},
        RefusedCase{"truncated_hex",
                    {"-p", "PORT", "flash", "CUT"},
                    2,
                    "cut.hex: line 2: truncated record"},
        RefusedCase{"unstartable_image",
                    {"-p", "PORT", "flash", "ERASED"},
                    2,
                    "would not start this image"},
        RefusedCase{"timeout_not_a_number",
                    {"-p", "PORT", "--timeout", "nan", "info"},
                    2,
                    "--timeout: nan is not a number of seconds from 0.1 to 60"},
        RefusedCase{"timeout_beyond_the_range",
                    {"-p", "PORT", "--timeout", "9e15", "info"},
                    2,
                    "from 0.1 to 60"},
        RefusedCase{"baud_zero", {"-p", "PORT", "--baud", "0", "info"}, 2, "9600 to 6451612 baud"},
        RefusedCase{
            "offset_past_the_area",
            {"-p", "PORT", "read", "out.bin", "--offset", "0x1A0000"},
            2,
            "--offset: 0x1A0000 is not an offset in the firmware area from 0x0 to 0x19FFFF"},
        RefusedCase{"length_far_too_big",
                    {"-p", "PORT", "read", "out.bin", "--length", "99999999999999999999999"},
                    2,
                    "is not a length in bytes from 0x1 to 0x1A0000"},
        RefusedCase{"misspelt_command",
                    {"-p", "PORT", "flahs", "IMG"},
                    2,
                    "'flahs' is not a command; did you mean flash?"},
        RefusedCase{"tcp_port_number_out_of_range",
                    {"-p", "tcp:127.0.0.1:99999", "info"},
                    2,
                    "99999 is not a TCP port number from 1 to 65535"},
        RefusedCase{"same_port_twice",
                    {"-p", "tcp:localhost:4000", "-p", "tcp:localhost:04000", "info"},
                    2,
                    "tcp:localhost:04000: the port is named twice (also as tcp:localhost:4000)"},
        RefusedCase{"missing_port", {"-p", "PORT", "info"}, 3, "no-such-port: no such port"},
        RefusedCase{"tcp_nobody_listens", {"-p", "tcp:127.0.0.1:1", "info"}, 3, "cannot connect"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(Cli, VersionAndHelpPerCommand) {
  Result v = h7test::h7load({"--version"}, dir_);
  EXPECT_EQ(v.exit, 0);
  EXPECT_NE(v.out.find("h7load "), std::string::npos);
  Result h = h7test::h7load({"read", "--help"}, dir_);
  EXPECT_EQ(h.exit, 0);
  EXPECT_NE(h.out.find("--offset"), std::string::npos) << all(h);
}

TEST_F(Cli, NoAnswerFromAPtyNobodyServes) {
  h7test::SilentPty silent;
  Result r = h7test::h7load({"-p", silent.port(), "--timeout", "0.2", "info"}, dir_);
  EXPECT_EQ(r.exit, 3) << all(r);
  EXPECT_NE(r.err.find(silent.port() + ": no answer to sync"), std::string::npos) << all(r);
  EXPECT_NE(r.err.find("try: reset the board"), std::string::npos) << all(r);
}

TEST_F(Cli, NoPortAtAll) {
  for (const auto& p : h7load::list_ports()) {
    if (p.usb) GTEST_SKIP() << "a USB serial port is present: " << p.name;
  }
  Result r = h7test::h7load({"info"}, dir_);
  EXPECT_EQ(r.exit, 3) << all(r);
  EXPECT_NE(r.err.find("no USB serial port"), std::string::npos) << all(r);
}

TEST_F(Cli, BoardTypeMismatchNamesWhatWasFound) {
  SimBoard board(dir_ / "flash.bin");
  Result r = h7test::h7load({"-p", board.port(), "--board-type", "1071", "info"}, dir_);
  EXPECT_EQ(r.exit, 1) << all(r);
  EXPECT_NE(r.err.find("the board is of type 1070, not 1071"), std::string::npos) << all(r);
  EXPECT_NE(r.err.find("--board-type 1070"), std::string::npos) << all(r);
}

TEST_F(Cli, VerifyAgainstADifferentImageFails) {
  SimBoard board(dir_ / "flash.bin");
  std::string flashed = app("a.bin", 4096, 1), other = app("b.bin", 4096, 2);
  ASSERT_EQ(h7test::h7load({"-p", board.port(), "flash", flashed}, dir_).exit, 0);
  board.reset();
  EXPECT_EQ(h7test::h7load({"-p", board.port(), "verify", flashed}, dir_).exit, 0);
  Result r = h7test::h7load({"-p", board.port(), "verify", other}, dir_);
  EXPECT_EQ(r.exit, 1) << all(r);
  EXPECT_NE(r.err.find("differs from the image"), std::string::npos) << all(r);
}

TEST_F(Cli, UnstartableImageGoesThroughWithForce) {
  SimBoard board(dir_ / "flash.bin");
  auto image = make_app(1024, 4);
  std::fill(image.begin() + 4, image.begin() + 8, 0x00);  // reset vector 0: outside the area
  h7test::write_file(dir_ / "zero-reset.bin", image);
  Result refused =
      h7test::h7load({"-p", board.port(), "flash", (dir_ / "zero-reset.bin").string()}, dir_);
  EXPECT_EQ(refused.exit, 2) << all(refused);
  EXPECT_NE(refused.err.find("the reset vector 0x0 lies outside the firmware area"),
            std::string::npos)
      << all(refused);
  Result forced = h7test::h7load(
      {"-p", board.port(), "flash", "--force", (dir_ / "zero-reset.bin").string()}, dir_);
  EXPECT_EQ(forced.exit, 0) << all(forced);
  board.stop();
  EXPECT_EQ(board.area(1024), image);
}

TEST_F(Cli, PortFromTheEnvironmentThroughTcp) {
  SimBoard board(dir_ / "flash.bin");
  h7test::TcpRelay relay(board.port());
  std::string image = app("app.hex.bin", 6000, 8);
  Result r = h7test::h7load({"--fast-baud", "4000000", "flash", image, "--verify", "readback"},
                            dir_, {{"H7LOAD_PORT", relay.port()}});
  EXPECT_EQ(r.exit, 0) << all(r);
  EXPECT_NE(r.out.find("running at 4000000 baud"), std::string::npos) << all(r);
  board.stop();
  EXPECT_EQ(board.area(6000), make_app(6000, 8));
}

TEST_F(Cli, TraceShowsEveryByteWithItsTime) {
  SimBoard board(dir_ / "flash.bin");
  Result r = h7test::h7load({"-p", board.port(), "--trace", "--quiet", "reboot"}, dir_);
  EXPECT_EQ(r.exit, 0) << all(r);
  EXPECT_NE(r.err.find(board.port() + " > 21 20"), std::string::npos) << all(r);
  EXPECT_NE(r.err.find(board.port() + " < 12 10"), std::string::npos) << all(r);
  EXPECT_NE(r.err.find(board.port() + " > 30 20"), std::string::npos) << all(r);
  EXPECT_EQ(r.out, "") << "--quiet shows no result of a reboot";
}

// Ctrl-C or SIGTERM during the upload: a clean stop that says where it stopped and what the
// board holds, with the shell's status for the signal; the board is untouched by it.
class Interrupted : public Cli, public testing::WithParamInterface<int> {};

TEST_P(Interrupted, StopsAndSaysWhatTheBoardHolds) {
  const int sig = GetParam();
  SimBoard board(dir_ / "flash.bin");
  std::string image = app("app.bin", 500000, 22);
  auto upload = h7test::h7load_async({"-p", board.port(), "flash", image}, dir_);
  ASSERT_NO_FATAL_FAILURE(await_output("program 25%"));
  upload->signal(sig);
  EXPECT_EQ(upload->wait(), 128 + sig);
  std::string err = h7test::read_text(dir_ / "async.err");
  EXPECT_NE(err.find(board.port() + (sig == SIGINT ? ": interrupted" : ": terminated") +
                     " during program at offset 0x"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("nothing startable was written"), std::string::npos) << err;
  EXPECT_NE(err.find("run flash again"), std::string::npos) << err;
  // The board was left in the bootloader, in a state a new run takes up at once.
  Result again = h7test::h7load({"-p", board.port(), "flash", app("small.bin", 2000, 23)}, dir_);
  EXPECT_EQ(again.exit, 0) << all(again);
  board.stop();
  EXPECT_EQ(board.area(2000), make_app(2000, 23));
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted, testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return std::string(strsignal(info.param)); });

// A stopped upload's JSON result carries what is known: the command, the phase under way, the
// offset of the program command it stopped at, and the chip read at the start.
TEST_F(Cli, AStoppedUploadsJsonResultSaysWhereItStopped) {
  SimBoard board(dir_ / "flash.bin");
  auto upload = h7test::h7load_async(
      {"--json", "-p", board.port(), "flash", app("app.bin", 500000, 22)}, dir_);
  ASSERT_NO_FATAL_FAILURE(await_output(R"("event":"start","port":")" + board.port() +
                                       R"(","phase":"program","total")"));
  upload->signal(SIGINT);
  EXPECT_EQ(upload->wait(), 130);
  std::string out = h7test::read_text(dir_ / "async.out");
  std::string text = out.substr(0, out.find_last_not_of('\n') + 1);
  std::string result = text.substr(text.rfind('\n') + 1);
  for (const char* field : {R"("status":"error","exit":130,"error_code":"interrupted")",
                            R"("command":"flash")", R"("phase":"program","offset":)",
                            R"("offset_hex":"0x)", R"("chip_id":537093200)", R"("unique_id":[)"}) {
    EXPECT_NE(result.find(field), std::string::npos) << field << "\n" << result;
  }
}

// Ctrl-C during an erase of the whole area on the real image: h7load waits until the board
// answers again before it exits with the signal's status, so that the next run works at once
// (the board goes on erasing for about 14 s, longer than a run's sync attempts).
TEST_F(Cli, InterruptedEraseLeavesTheBoardReadyForTheNextRun) {
  std::vector<uint8_t> flash(2 << 20, 0xFF);
  auto data = make_app(flash.size() - h7test::area_in_flash_file, 31);
  std::copy(data.begin(), data.end(), flash.begin() + h7test::area_in_flash_file);
  h7test::write_file(dir_ / "flash.bin", flash);
  SimBoard board(dir_ / "flash.bin", h7test::BoardKind::h7emu);
  std::string image = app("app.bin", 4000, 32);
  auto upload = h7test::h7load_async({"-p", board.port(), "flash", image}, dir_);
  ASSERT_NO_FATAL_FAILURE(await_output("erase ..."));
  upload->signal(SIGINT);
  auto status = upload->wait_for(60s);
  ASSERT_TRUE(status) << h7test::read_text(dir_ / "async.err");
  EXPECT_EQ(*status, 130);
  std::string err = h7test::read_text(dir_ / "async.err");
  EXPECT_NE(err.find(board.port() + ": interrupted during erase"), std::string::npos) << err;
  EXPECT_NE(err.find("the area may be partly erased; nothing startable was written"),
            std::string::npos)
      << err;
  Result again = h7test::h7load({"-p", board.port(), "flash", image}, dir_);
  EXPECT_EQ(again.exit, 0) << all(again);
}

// Another program on the board's line, reading what comes, as a terminal program run by root
// (which the terminal's exclusive mode does not keep out) does. Opened at once; takes every
// byte it can from start() on, until it is destroyed.
class SecondReader {
 public:
  explicit SecondReader(const std::string& port)
      : fd_(::open(port.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {}
  ~SecondReader() {
    thread_ = {};
    if (fd_ >= 0) ::close(fd_);
  }
  bool opened() const { return fd_ >= 0; }
  void start() {
    thread_ = std::jthread([this](std::stop_token stop) {
      uint8_t sink[256];
      while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0)
          taken_ += size_t(std::max<ssize_t>(0, ::read(fd_, sink, sizeof sink)));
      }
    });
  }
  size_t taken() const { return taken_; }

 private:
  int fd_;
  std::atomic<size_t> taken_{0};
  std::jthread thread_;
};

// A second reader takes some of the board's replies during an upload: h7load ends the command
// within its reply limit with the reason and the board's state, exit 3, or at once on SIGTERM
// with the shell's status; it never waits for good on a read another reader has emptied.
class SharedLine : public Cli, public testing::WithParamInterface<int> {};

TEST_P(SharedLine, EndsTheCommandWithTheReason) {
  const int sig = GetParam();
  SimBoard board(dir_ / "flash.bin");
  SecondReader reader(board.port());
  ASSERT_TRUE(reader.opened()) << strerror(errno);
  auto upload = h7test::h7load_async(
      {"-p", board.port(), "flash", app("app.bin", 500000, 24), "--no-reboot"}, dir_);
  ASSERT_NO_FATAL_FAILURE(await_output("program 25%"));
  reader.start();
  if (sig) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (reader.taken() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    upload->signal(sig);
  }
  auto status = upload->wait_for(30s);
  ASSERT_TRUE(status) << "h7load still runs 30 s after a second reader took its replies\n"
                      << h7test::read_text(dir_ / "async.err");
  std::string err = h7test::read_text(dir_ / "async.err");
  if (sig) {
    EXPECT_EQ(*status, 128 + sig) << err;
    EXPECT_NE(err.find(board.port() + ": terminated during "), std::string::npos) << err;
  } else {
    EXPECT_EQ(*status, 3) << err;
    EXPECT_NE(err.find("the line is shared with another program"), std::string::npos) << err;
    EXPECT_GT(reader.taken(), 0u);
  }
  EXPECT_NE(err.find("nothing startable was written"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Readers, SharedLine, testing::Values(0, SIGTERM), [](const auto& info) {
  return std::string(info.param ? strsignal(info.param) : "Alone");
});

// One process on a port at a time: a second one is told the port is in use and leaves the
// flash under way alone; the same port named twice is a bad argument, not two boards.
TEST_F(Cli, APortIsTakenExclusively) {
  SimBoard board(dir_ / "flash.bin");
  std::string image = app("app.bin", 200000, 21);
  auto upload = h7test::h7load_async({"--json", "-p", board.port(), "flash", image}, dir_);
  ASSERT_NO_FATAL_FAILURE(await_output(R"("phase":"program")"));
  Result second = h7test::h7load({"-p", board.port(), "info"}, dir_);
  EXPECT_EQ(second.exit, 3) << all(second);
  EXPECT_NE(second.err.find(board.port() + " is in use"), std::string::npos) << all(second);
  EXPECT_EQ(upload->wait(), 0) << h7test::read_text(dir_ / "async.out")
                               << h7test::read_text(dir_ / "async.err");
  board.reset();
  Result twice = h7test::h7load({"-p", board.port(), "-p", board.port(), "info"}, dir_);
  EXPECT_EQ(twice.exit, 2) << all(twice);
  EXPECT_NE(twice.err.find("the port is named twice"), std::string::npos) << all(twice);
  board.stop();
  EXPECT_EQ(board.area(200000), make_app(200000, 21));
}

// The checksum goes out after the last program command and before the reboot, whatever is
// verified: the bootloader writes the held-back first words only after it.
TEST_F(Cli, ChecksumBeforeTheRebootAlsoWithoutVerifying) {
  SimBoard board(dir_ / "flash.bin");
  std::string image = app("app.bin", 3000, 3);
  Result r = h7test::h7load(
      {"-p", board.port(), "--trace", "--quiet", "flash", image, "--verify", "none"}, dir_);
  EXPECT_EQ(r.exit, 0) << all(r);
  size_t last_program = r.err.rfind(" > 27 "), checksum = r.err.rfind(" > 29 20"),
         reboot = r.err.rfind(" > 30 20");
  ASSERT_NE(reboot, std::string::npos) << all(r);
  EXPECT_LT(last_program, checksum) << all(r);
  EXPECT_LT(checksum, reboot) << all(r);
  board.stop();
  EXPECT_EQ(board.area(3000), make_app(3000, 3));
}

// A startable image whose code resets the chip at once (AIRCR.SYSRESETREQ): the bootloader is
// back 150 ms after the reboot's answer, and the flash says so instead of reporting success.
std::vector<uint8_t> resetting_app() {
  std::vector<uint8_t> image(0x50, 0);
  auto put = [&](size_t at, uint32_t w) {
    for (int i = 0; i < 4; ++i) image[at + i] = uint8_t(w >> (8 * i));
  };
  put(0, 0x20020000);
  put(4, h7test::app_base + 0x41);
  put(0x40, 0x49024801);  // ldr r0, =AIRCR; ldr r1, =VECTKEY | SYSRESETREQ
  put(0x44, 0xE7FE6001);  // str r1, [r0]; b .
  put(0x48, 0xE000ED0C);
  put(0x4C, 0x05FA0004);
  return image;
}

// The example application on the emulated board: started, and its first line shown.
TEST_F(Cli, FlashConfirmsTheStartAndShowsWhatTheApplicationSays) {
  H7_SKIP_WITHOUT_TARGET_BUILD();
  SimBoard board(dir_ / "flash.bin", h7test::BoardKind::h7emu);
  const std::string app_bin = (h7test::target_dir() / "example-app.bin").string();
  Result r = h7test::h7load({"-p", board.port(), "flash", app_bin}, dir_);
  EXPECT_EQ(r.exit, 0) << all(r);
  EXPECT_NE(r.out.find("the application says: h7boot example application: running\n"),
            std::string::npos)
      << all(r);
  EXPECT_NE(r.out.find("; rebooted, the image runs"), std::string::npos) << all(r);
}

TEST_F(Cli, AnImageThatReturnsToTheBootloaderIsNotReportedAsStarted) {
  H7_SKIP_WITHOUT_TARGET_BUILD();
  SimBoard board(dir_ / "flash.bin", h7test::BoardKind::h7emu);
  h7test::write_file(dir_ / "resets.bin", resetting_app());
  Result r = h7test::h7load({"-p", board.port(), "flash", (dir_ / "resets.bin").string()}, dir_);
  EXPECT_EQ(r.exit, 1) << all(r);
  EXPECT_NE(r.err.find("the board did not start the image: the bootloader still answers"),
            std::string::npos)
      << all(r);
}

// What a reboot leads to: the bootloader hands over to a startable image, and stays when flash
// holds none, or when the update of a run without its reboot was not verified in this run's
// session (its sync ended that), so its first words are never written.
TEST_F(Cli, RebootSaysWhetherTheBoardStaysInTheBootloader) {
  SimBoard board(dir_ / "flash.bin");
  auto stays = [&] {
    Result r = h7test::h7load({"-p", board.port(), "reboot"}, dir_);
    EXPECT_EQ(r.exit, 0) << all(r);
    EXPECT_NE(r.out.find("the board stays in the bootloader: the image in flash is not startable"),
              std::string::npos)
        << all(r);
  };
  stays();
  std::string image = app("app.bin", 2000, 5);
  ASSERT_EQ(h7test::h7load({"-p", board.port(), "flash", image, "--no-reboot"}, dir_).exit, 0);
  // The upload of that session is no longer verified once this run has synced: the board says
  // so with the failed pair, and starts nothing.
  Result refused = h7test::h7load({"-p", board.port(), "reboot"}, dir_);
  EXPECT_EQ(refused.exit, 1) << all(refused);
  EXPECT_NE(refused.err.find("answered the reboot with 12 11"), std::string::npos) << all(refused);
  EXPECT_NE(refused.err.find("nothing was started"), std::string::npos) << all(refused);
  ASSERT_EQ(h7test::h7load({"-p", board.port(), "flash", image}, dir_).exit, 0);
  board.reset();
  Result started = h7test::h7load({"-p", board.port(), "--json", "reboot"}, dir_);
  EXPECT_EQ(started.exit, 0) << all(started);
  EXPECT_NE(started.out.find(R"("command":"reboot","started":true)"), std::string::npos)
      << all(started);
}

// A bootloader that answers the session's commands, with the answers of `changed` instead where
// given: each command arrives as one chunk, as h7load writes it.
using Bytes = std::vector<uint8_t>;
h7test::ScriptedPty::Answer fake_bootloader(std::map<Bytes, Bytes> changed = {},
                                            std::chrono::milliseconds silent_for = 0ms) {
  std::map<Bytes, Bytes> answers{{{0x21, 0x20}, {0x12, 0x10}},
                                 {{0x22, 0x01, 0x20}, {0x05, 0, 0, 0, 0x12, 0x10}},
                                 {{0x22, 0x02, 0x20}, {0x2E, 0x04, 0, 0, 0x12, 0x10}},
                                 {{0x22, 0x04, 0x20}, {0, 0, 0x1A, 0, 0x12, 0x10}},
                                 {{0x2C, 0x20}, {0x50, 0x64, 0x03, 0x20, 0x12, 0x10}},
                                 {{0x2E, 0x20}, {2, 0, 0, 0, 'H', '7', 0x12, 0x10}},
                                 {{0x2B, 0, 0, 0, 0, 0x20}, {1, 0, 0, 0, 0x12, 0x10}},
                                 {{0x2B, 4, 0, 0, 0, 0x20}, {2, 0, 0, 0, 0x12, 0x10}},
                                 {{0x2B, 8, 0, 0, 0, 0x20}, {3, 0, 0, 0, 0x12, 0x10}},
                                 {{0x30, 0x20}, {0x12, 0x10}}};
  for (auto& [command, answer] : changed) answers[command] = answer;
  auto awake = std::chrono::steady_clock::now() + silent_for;
  return [answers, awake](const Bytes& received) -> Bytes {
    if (std::chrono::steady_clock::now() < awake) return {};
    auto found = answers.find(received);
    return found == answers.end() ? Bytes{} : found->second;
  };
}

// What the other end of a line that is not a working bootloader gives away, said in words.
struct DiagnosisCase {
  const char* label;
  h7test::ScriptedPty::Answer answer;
  int exit;
  const char* says;
  const char* not_said;
  friend void PrintTo(const DiagnosisCase& c, std::ostream* os) { *os << c.label; }
};

class Diagnosis : public Cli, public testing::WithParamInterface<DiagnosisCase> {};

TEST_P(Diagnosis, SaysWhatIsOnTheLine) {
  const auto& c = GetParam();
  h7test::ScriptedPty line(c.answer);
  Result r = h7test::h7load({"-p", line.port(), "--timeout", "0.2", "reboot"}, dir_);
  EXPECT_EQ(r.exit, c.exit) << all(r);
  EXPECT_NE(r.err.find(c.says), std::string::npos) << all(r);
  EXPECT_EQ(r.err.find(c.not_said), std::string::npos) << all(r);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, Diagnosis,
    testing::Values(
        DiagnosisCase{"loopback", [](const Bytes& b) { return b; }, 3,
                      "the line echoes what is sent (loopback or a terminal program)",
                      "try: reset"},
        DiagnosisCase{"application",
                      [](const Bytes&) {
                        return Bytes{'h', '7'};
                      },
                      3, R"(68 37 "h7": an application is running there, not the bootloader)",
                      "--baud"},
        DiagnosisCase{"noise_as_board_type",
                      fake_bootloader({{{0x22, 0x02, 0x20}, {0xA7, 0x3C, 0x91, 0xE4, 0x12, 0x10}}}),
                      1, "looks like line noise", "--board-type"},
        DiagnosisCase{"noise_as_revision",
                      fake_bootloader({{{0x22, 0x01, 0x20}, {0x9C, 0x41, 0xE7, 0xD2, 0x12, 0x10}}}),
                      1, "looks like line noise", "matches this bootloader"},
        DiagnosisCase{"silent", [](const Bytes&) { return Bytes{}; }, 3,
                      "the board may still be erasing", "echoes"}),
    [](const auto& info) { return std::string(info.param.label); });

// A reboot lost on the line (its byte read as a no-op gets the same ok pair): the bootloader
// still answers, so the flash verifies again and reboots once more, and the image starts.
TEST_F(Cli, ARebootThatDidNotArriveIsSentAgain) {
  auto image = make_app(1000, 31);
  h7test::write_file(dir_ / "app.bin", image);
  uint32_t crc = oracle::area_crc(image, 0x1A0000);
  auto word = [](uint32_t w) {
    return Bytes{uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24), 0x12, 0x10};
  };
  auto board = fake_bootloader({{{0x29, 0x20}, word(crc)},
                                {{0x2C, 0x20}, word(0x20036450)},
                                {{0x2E, 0x20}, word(0)},
                                {{0x2B, 0, 0, 0, 0, 0x20}, word(1)},
                                {{0x2B, 4, 0, 0, 0, 0x20}, word(2)},
                                {{0x2B, 8, 0, 0, 0, 0x20}, word(3)}});
  auto reboots = std::make_shared<std::atomic<int>>(0);  // the line's thread counts them
  h7test::ScriptedPty line([board, reboots](const Bytes& received) -> Bytes {
    if (*reboots == 2) return {};  // the image runs
    if (received == Bytes{0x30, 0x20}) ++*reboots;
    return board(received);
  });
  Result r = h7test::h7load({"-p", line.port(), "flash", (dir_ / "app.bin").string()}, dir_);
  EXPECT_EQ(r.exit, 0) << all(r);
  EXPECT_EQ(*reboots, 2) << all(r);
  EXPECT_NE(r.out.find("checking and rebooting again"), std::string::npos) << all(r);
  EXPECT_NE(r.out.find("rebooted, the image runs"), std::string::npos) << all(r);
}

// --wait keeps syncing past the usual attempts: a board that answers only after 4 s (as one
// still erasing after an interrupted flash) is reached.
TEST_F(Cli, WaitKeepsSyncingUntilTheBoardAnswers) {
  h7test::ScriptedPty line(fake_bootloader({}, 4s));
  Result r = h7test::h7load({"-p", line.port(), "--wait", "30", "reboot"}, dir_);
  EXPECT_EQ(r.exit, 0) << all(r);
  EXPECT_NE(r.out.find("rebooted"), std::string::npos) << all(r);
}

// JSON keeps its promise of one result per run: also for a bad argument or image (without a
// port) and for list; a mismatch says what differs; identities also as hex strings.
TEST_F(Cli, JsonEndsEveryRunWithAResult) {
  auto last_line = [](const std::string& out) {
    std::string text = out.substr(0, out.find_last_not_of('\n') + 1);
    return text.substr(text.rfind('\n') + 1);
  };
  h7test::write_file(dir_ / "cut.hex", std::string(":020000040802F0\n:10000000"));
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--json", "flahs"}, {"--json", "-p", "P", "flash", (dir_ / "cut.hex").string()}}) {
    Result r = h7test::h7load(args, dir_);
    EXPECT_EQ(r.exit, 2) << all(r);
    std::string result = last_line(r.out);
    EXPECT_TRUE(result.starts_with(R"({"event":"result","status":"error","exit":2,"error_code":")"))
        << all(r);
    EXPECT_NE(result.find(R"(","error":")"), std::string::npos) << all(r);
    EXPECT_EQ(result.find(R"("hint":"")"), std::string::npos) << all(r);
  }
  Result listed = h7test::h7load({"--json", "list"}, dir_);
  EXPECT_EQ(listed.exit, 0) << all(listed);
  EXPECT_TRUE(
      last_line(listed.out)
          .starts_with(R"({"event":"result","status":"ok","exit":0,"command":"list","ports":)"))
      << all(listed);

  SimBoard board(dir_ / "flash.bin");
  std::string image = app("a.bin", 3000, 1), other = app("b.bin", 3000, 2);
  Result flashed = h7test::h7load({"--json", "-p", board.port(), "flash", image}, dir_);
  EXPECT_EQ(flashed.exit, 0) << all(flashed);
  for (const char* field :
       {R"("crc_hex":"0x)", R"("chip_id":537093200,"chip_id_hex":"0x20036450")",
        R"("chip_text":"STM32H743/753/750,V","unique_id":[)", R"("unique_id_hex":["0x)"}) {
    EXPECT_NE(last_line(flashed.out).find(field), std::string::npos) << field << "\n"
                                                                     << all(flashed);
  }
  board.reset();
  Result differs = h7test::h7load({"--json", "-p", board.port(), "verify", other}, dir_);
  EXPECT_EQ(differs.exit, 1) << all(differs);
  std::string result = last_line(differs.out);
  EXPECT_NE(result.find(R"("status":"error","exit":1)"), std::string::npos) << result;
  EXPECT_NE(result.find(R"("command":"verify","matches":false,"crc":)"), std::string::npos)
      << result;
  EXPECT_NE(result.find(R"("board_crc_hex":"0x)"), std::string::npos) << result;
}

// Several boards in text: each board's lines are led by its port, once, and a summary ends.
TEST_F(Cli, TextForSeveralBoardsNamesEachPortOnceAndSums) {
  SimBoard a(dir_ / "a.flash"), b(dir_ / "b.flash");
  Result r = h7test::h7load({"-p", a.port(), "-p", b.port(), "info"}, dir_);
  EXPECT_EQ(r.exit, 0) << all(r);
  for (const auto& port : {a.port(), b.port()}) {
    EXPECT_NE(r.out.find(port + ":\n  protocol revision  5"), std::string::npos) << all(r);
    EXPECT_EQ(r.out.find(port + ": " + port), std::string::npos) << all(r);
  }
  EXPECT_NE(r.out.find("2 of 2 boards ok"), std::string::npos) << all(r);
}

// read: the bytes before --offset are read too (the protocol reads from offset 0 only) and
// shown as their own phase; - is standard output; an output that cannot be written, or an
// offset at the area's end, is refused before a single byte is read.
TEST_F(Cli, ReadSkipsToItsOffsetAndWritesWhereItCan) {
  SimBoard board(dir_ / "flash.bin");
  std::string image = app("app.bin", 3000, 9);
  ASSERT_EQ(h7test::h7load({"-p", board.port(), "flash", image, "--no-reboot"}, dir_).exit, 0);
  Result r = h7test::h7load(
      {"-p", board.port(), "read", "-", "--offset", "0x402", "--length", "100"}, dir_);
  EXPECT_EQ(r.exit, 0) << all(r);
  auto expected = make_app(3000, 9);
  EXPECT_EQ(r.out, std::string(expected.begin() + 0x402, expected.begin() + 0x402 + 100));
  EXPECT_NE(r.err.find("skip 1024 B ..."), std::string::npos) << all(r);
  EXPECT_NE(r.err.find("read 104 B ..."), std::string::npos) << all(r);

  h7test::SilentPty silent;
  Result unwritable =
      h7test::h7load({"-p", silent.port(), "read", (dir_ / "no-dir" / "out.bin").string()}, dir_);
  EXPECT_EQ(unwritable.exit, 2) << all(unwritable);
  EXPECT_NE(unwritable.err.find("out.bin: cannot write"), std::string::npos) << all(unwritable);

  h7test::ScriptedPty small(fake_bootloader({{{0x22, 0x04, 0x20}, {0, 0x10, 0, 0, 0x12, 0x10}}}));
  Result past = h7test::h7load(
      {"-p", small.port(), "read", (dir_ / "out.bin").string(), "--offset", "0x1000"}, dir_);
  EXPECT_EQ(past.exit, 2) << all(past);
  EXPECT_NE(past.err.find("lies outside the firmware area of 0x1000 bytes"), std::string::npos)
      << all(past);
}

TEST_F(Cli, SpacesAroundPortsInTheEnvironmentAreIgnored) {
  SimBoard board(dir_ / "flash.bin");
  Result r =
      h7test::h7load({"--json", "info"}, dir_, {{"H7LOAD_PORT", "  " + board.port() + " , "}});
  EXPECT_EQ(r.exit, 0) << all(r);
  EXPECT_NE(r.out.find(R"("port":")" + board.port() + R"(","status":"ok")"), std::string::npos)
      << all(r);
}

// Several boards at once: each has its own result, and the exit status is the worst.
struct ParallelCase {
  h7test::BoardKind kind;
  bool one_silent;
  const char* name;
};

class Parallel : public Cli, public testing::WithParamInterface<ParallelCase> {};

TEST_P(Parallel, ThreeBoardsEachWithItsOwnResult) {
  const auto [kind, one_silent, name] = GetParam();
  if (kind == h7test::BoardKind::h7emu) {
    H7_SKIP_WITHOUT_TARGET_BUILD();
  }
  SimBoard a(dir_ / "a.flash", kind), b(dir_ / "b.flash", kind);
  std::optional<SimBoard> c;
  std::optional<h7test::SilentPty> silent;
  if (one_silent)
    silent.emplace();
  else
    c.emplace(dir_ / "c.flash", kind);
  std::string third = one_silent ? silent->port() : c->port();
  std::string image = app("app.bin", 30000, 6);

  // A short reply limit only where a board is silent: three realtime boards on a loaded host
  // may need more than 2 s for an answer.
  const std::string timeout = one_silent ? "2" : "10";
  Result r = h7test::h7load(
      {"--json", "--timeout", timeout, "-p", a.port(), "-p", b.port(), "-p", third, "flash", image},
      dir_);
  EXPECT_EQ(r.exit, one_silent ? 3 : 0) << all(r);
  for (const auto& port : {a.port(), b.port()}) {
    EXPECT_NE(r.out.find(R"({"event":"result","port":")" + port + R"(","status":"ok")"),
              std::string::npos)
        << all(r);
  }
  std::string third_result = one_silent ? R"(","status":"error","exit":3)" : R"(","status":"ok")";
  EXPECT_NE(r.out.find(R"({"event":"result","port":")" + third + third_result), std::string::npos)
      << all(r);
  EXPECT_NE(
      r.out.find(one_silent
                     ? R"({"event":"summary","boards":3,"ok":2,"failed":1,"exit":3,"results":[)"
                     : R"({"event":"summary","boards":3,"ok":3,"failed":0,"exit":0,"results":[)"),
      std::string::npos)
      << all(r);
  // The summary lists each port's end, in the order given.
  std::string each = R"("results":[{"port":")" + a.port() +
                     R"(","status":"ok","exit":0},{"port":")" + b.port() +
                     R"(","status":"ok","exit":0},{"port":")" + third +
                     (one_silent ? R"(","status":"error","exit":3,"error_code":"no_answer"}])"
                                 : R"(","status":"ok","exit":0}])");
  EXPECT_NE(r.out.find(each), std::string::npos) << each << "\n" << all(r);
  a.stop();
  b.stop();
  EXPECT_EQ(a.area(30000), make_app(30000, 6));
  EXPECT_EQ(b.area(30000), make_app(30000, 6));
  if (c) {
    c->stop();
    EXPECT_EQ(c->area(30000), make_app(30000, 6));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Boards, Parallel,
    testing::Values(ParallelCase{h7test::BoardKind::h7sim, false, "all_answering"},
                    ParallelCase{h7test::BoardKind::h7sim, true, "one_not_answering"},
                    ParallelCase{h7test::BoardKind::h7emu, false, "emulated_all_answering"}),
    [](const auto& info) { return std::string(info.param.name); });

// An upload cut off by the board going away, then a successful one on a fresh board with the
// same flash.
// The board goes away (h7emu ended) right after the reboot's answer, before h7load could look for
// the bootloader: whether the image started is not known, and h7load says so.
TEST_F(Cli, LineGoneAfterTheRebootIsNoStart) {
  H7_SKIP_WITHOUT_TARGET_BUILD();
  SimBoard board(dir_ / "flash.bin", h7test::BoardKind::h7emu);
  auto upload = h7test::h7load_async(
      {"--json", "--trace", "-p", board.port(), "flash", app("app.bin", 3000, 9)}, dir_);
  const auto deadline = std::chrono::steady_clock::now() + 45s;
  for (;;) {
    const std::string trace = h7test::read_text(dir_ / "async.err");
    const size_t reboot = trace.find("> 30 20");
    if (reboot != std::string::npos && trace.find("< 12 10", reboot) != std::string::npos) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << trace;
    std::this_thread::sleep_for(1ms);
  }
  board.stop();
  EXPECT_EQ(upload->wait(), 3);
  const std::string out = h7test::read_text(dir_ / "async.out");
  EXPECT_NE(out.find(R"("status":"error","exit":3,"error_code":"line_gone","error":")" +
                     board.port() + ": unknown: the line went away"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find(R"("started":true)"), std::string::npos) << out;
}

struct CutOffCase {
  h7test::BoardKind kind;
  size_t image_size;
  const char* name;
};

class CutOff : public Cli, public testing::WithParamInterface<CutOffCase> {};

TEST_P(CutOff, LeavesNothingStartableThenSucceedsOnAFreshBoard) {
  const auto [kind, size, name] = GetParam();
  if (kind == h7test::BoardKind::h7emu) {
    H7_SKIP_WITHOUT_TARGET_BUILD();
  }
  auto flash_file = dir_ / "flash.bin";
  std::string image = app("app.bin", size, 12);
  {
    SimBoard board(flash_file, kind);
    auto upload = h7test::h7load_async({"--json", "-p", board.port(), "flash", image}, dir_);
    // The phase's start, not a progress event: those come 250 ms apart, and on a fast machine
    // h7sim takes the whole program phase in less.
    ASSERT_NO_FATAL_FAILURE(await_output(R"("event":"start","port":")" + board.port() +
                                         R"(","phase":"program","total")"));
    board.stop();
    EXPECT_EQ(upload->wait(), 3);
    std::string out = h7test::read_text(dir_ / "async.out");
    EXPECT_NE(out.find(R"("status":"error","exit":3)"), std::string::npos) << out;
    EXPECT_NE(out.find("program at offset"), std::string::npos) << out;
    EXPECT_NE(out.find("nothing startable was written"), std::string::npos) << out;
    EXPECT_EQ(out.find(R"("rebooted":true)"), std::string::npos) << out;
    // The first flash word is written by the reboot only: nothing startable is left.
    EXPECT_EQ(board.area(32), std::vector<uint8_t>(32, 0xFF));
  }
  SimBoard fresh(flash_file, kind);
  Result r = h7test::h7load({"-p", fresh.port(), "flash", image}, dir_);
  EXPECT_EQ(r.exit, 0) << all(r);
  fresh.stop();
  EXPECT_EQ(fresh.area(size), make_app(size, 12));
}

// A flash word of the area torn by a power cut (broken in h7emu's ECC file): the checksum that
// asks whether the board already holds the image answers failed, and flash goes on to erase
// and program it.
TEST_F(Cli, FlashOverATornWordErasesAndSucceeds) {
  H7_SKIP_WITHOUT_TARGET_BUILD();
  const auto flash_file = dir_ / "flash.bin";
  std::ofstream(flash_file, std::ios::binary) << std::string(0x200000, '\xFF');
  std::string ecc(0x200000 / 32 + 16, '\0');
  ecc[(0x20000 + 0x40) / 32] = 2;  // broken
  std::ofstream(dir_ / "flash.bin.ecc", std::ios::binary) << ecc;
  const size_t size = 60000;
  const std::string image = app("app.bin", size, 13);
  SimBoard board(flash_file, h7test::BoardKind::h7emu);
  Result r = h7test::h7load({"-p", board.port(), "flash", image}, dir_);
  EXPECT_EQ(r.exit, 0) << all(r);
  board.stop();
  EXPECT_EQ(board.area(size), make_app(size, 13));
}

INSTANTIATE_TEST_SUITE_P(Boards, CutOff,
                         testing::Values(CutOffCase{h7test::BoardKind::h7sim, 400000, "h7sim"},
                                         CutOffCase{h7test::BoardKind::h7emu, 60000, "h7emu"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every failure's JSON result names its kind with a stable error_code beside the exit status
// that code stands for.
struct ErrorCodeCase {
  const char* code;
  std::vector<std::string> args;  // "IMG" a good image, "PORT" the line below, "CUT" a cut file
  enum class Line { none, silent, fake, sim } line;
  std::map<Bytes, Bytes> changed;  // the fake bootloader's changed answers
  int exit;
  friend void PrintTo(const ErrorCodeCase& c, std::ostream* os) { *os << c.code; }
};

class ErrorCodes : public Cli, public testing::WithParamInterface<ErrorCodeCase> {};

TEST_P(ErrorCodes, EveryFailureNamesItsKind) {
  const auto& c = GetParam();
  using Line = ErrorCodeCase::Line;
  h7test::write_file(dir_ / "cut.hex", std::string(":020000040802F0\n:10000000"));
  auto erased_reset = make_app(256, 1);
  std::fill(erased_reset.begin() + 4, erased_reset.begin() + 8, 0xFF);
  h7test::write_file(dir_ / "erased-reset.bin", erased_reset);
  std::optional<h7test::ScriptedPty> line;
  std::optional<SimBoard> board;
  std::string port = (dir_ / "no-such-port").string();
  if (c.line == Line::silent) line.emplace([](const Bytes&) { return Bytes{}; });
  if (c.line == Line::fake) line.emplace(fake_bootloader(c.changed));
  if (line) port = line->port();
  if (c.line == Line::sim) port = board.emplace(dir_ / "flash.bin").port();
  std::vector<std::string> args{"--json", "--timeout", "0.2"};
  for (const auto& a : c.args) {
    args.push_back(a == "IMG"      ? app("app.bin", 512, 1)
                   : a == "PORT"   ? port
                   : a == "CUT"    ? (dir_ / "cut.hex").string()
                   : a == "ERASED" ? (dir_ / "erased-reset.bin").string()
                                   : a);
  }
  Result r = h7test::h7load(args, dir_);
  EXPECT_EQ(r.exit, c.exit) << all(r);
  std::string text = r.out.substr(0, r.out.find_last_not_of('\n') + 1);
  std::string result = text.substr(text.rfind('\n') + 1);
  EXPECT_NE(result.find(R"("status":"error","exit":)" + std::to_string(c.exit) +
                        R"(,"error_code":")" + c.code + '"'),
            std::string::npos)
      << all(r);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ErrorCodes,
    testing::Values(
        ErrorCodeCase{
            "bad_argument", {"--timeout", "nan", "info"}, ErrorCodeCase::Line::none, {}, 2},
        ErrorCodeCase{
            "bad_image", {"-p", "PORT", "flash", "CUT"}, ErrorCodeCase::Line::none, {}, 2},
        ErrorCodeCase{"image_not_startable",
                      {"-p", "PORT", "flash", "ERASED"},
                      ErrorCodeCase::Line::none,
                      {},
                      2},
        ErrorCodeCase{"no_port", {"-p", "PORT", "info"}, ErrorCodeCase::Line::none, {}, 3},
        ErrorCodeCase{"no_answer", {"-p", "PORT", "reboot"}, ErrorCodeCase::Line::silent, {}, 3},
        ErrorCodeCase{"refused",
                      {"-p", "PORT", "reboot"},
                      ErrorCodeCase::Line::fake,
                      {{{0x30, 0x20}, {0x12, 0x13}}},
                      1},
        ErrorCodeCase{"failed",
                      {"-p", "PORT", "reboot"},
                      ErrorCodeCase::Line::fake,
                      {{{0x30, 0x20}, {0x12, 0x11}}},
                      1},
        ErrorCodeCase{"unexpected_answer",
                      {"-p", "PORT", "reboot"},
                      ErrorCodeCase::Line::fake,
                      {{{0x30, 0x20}, {0x12, 0x55}}},
                      1},
        ErrorCodeCase{"wrong_board",
                      {"-p", "PORT", "--board-type", "7", "reboot"},
                      ErrorCodeCase::Line::fake,
                      {},
                      1},
        ErrorCodeCase{
            "did_not_verify", {"-p", "PORT", "verify", "IMG"}, ErrorCodeCase::Line::sim, {}, 1}),
    [](const auto& info) { return std::string(info.param.code); });

}  // namespace
