// Line faults during an update, as h7load runs it: for every frame of a clean update of the
// example application, the update once with that frame's command byte lost, once with it turned
// into a byte the bootloader ignores, once with it turned into the checksum command (whose ok
// answer verifies an update for the reboot) and once with a byte after it lost (a data byte of a
// program command). The host then carries on as its user would: runs the update again, or only
// asks for a reboot. A pipelining host sends its reboot right behind its checksum and behind the
// faulted frame, which may also have a data byte changed. A seeded sample does the same for a
// 200 KiB image. Whatever happens, the board never starts a
// partial image, and the host never reports an update that did not take.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <ostream>
#include <random>
#include <string>

#include "target_build.h"
#include "tests/e2e/session.h"

namespace e2e {
namespace {

constexpr size_t LARGE_IMAGE_SIZE = 200 * 1024;
constexpr unsigned WINDOW = 2;  // h7load's program commands in flight

std::vector<uint8_t> small_image() {
  return read_file(target_file("example-app.bin"));
}

// The example application followed by seeded bytes: startable, and its data read as commands
// holds every kind of command.
std::vector<uint8_t> large_image() {
  std::vector<uint8_t> img = small_image();
  std::mt19937 rng(3);
  while (img.size() < LARGE_IMAGE_SIZE) img.push_back(static_cast<uint8_t>(rng()));
  return img;
}

// The frames of a clean update: sync, three device-information requests, the checksum that
// looks for the image on the board, erase, the program commands, checksum and reboot.
size_t planned_frames(size_t image_size) {
  return 4 + 2 + (image_size + MAX_PROGRAM - 1) / MAX_PROGRAM + 2;
}

// Bytes that are no command: the bootloader reads nothing more for them.
bool ignored(uint8_t b) {
  static constexpr std::array<uint8_t, 17> commands{0x21, 0x22, 0x23, 0x27, 0x28, 0x29,
                                                    0x2A, 0x2B, 0x2C, 0x2E, 0x30, 0x31,
                                                    0x33, 0x34, 0x35, 0x37, 0x40};
  return std::ranges::find(commands, b) == commands.end();
}

enum class Fault {
  command_dropped,
  command_flipped,
  command_read_as_checksum,
  byte_dropped,
  byte_flipped,
};
enum class CarryOn { update_again, reboot };

std::string_view name(Fault f) {
  switch (f) {
    case Fault::command_dropped:
      return "CommandDropped";
    case Fault::command_flipped:
      return "CommandFlipped";
    case Fault::command_read_as_checksum:
      return "CommandReadAsChecksum";
    case Fault::byte_dropped:
      return "ByteDropped";
    case Fault::byte_flipped:
      return "ByteFlipped";
  }
  return "?";
}

void apply(Fault f, std::vector<uint8_t>& frame) {
  switch (f) {
    case Fault::command_dropped:
      frame.erase(frame.begin());
      return;
    case Fault::command_flipped:
      // The lowest single bit that makes the command byte one the bootloader ignores.
      for (unsigned bit = 0; bit < 8; ++bit) {
        if (const uint8_t b = frame[0] ^ (1u << bit); ignored(b)) {
          frame[0] = b;
          return;
        }
      }
      throw std::logic_error("no single bit flip makes the command byte ignored");
    case Fault::command_read_as_checksum:
      frame[0] = h7load::wire::checksum;
      return;
    case Fault::byte_dropped:
      frame.erase(frame.begin() + static_cast<std::ptrdiff_t>(frame.size() / 2));
      return;
    case Fault::byte_flipped:
      frame[frame.size() / 2] ^= 0x10;
      return;
  }
}

// h7load's flash and reboot commands on h7load's client with its limits, each answer checked as
// h7load checks it; any answer other than the expected one ends the command with a failure.
class Host {
 public:
  explicit Host(Session& client) : c_(client) {}

  // True when it reports the image flashed, verified and rebooted.
  bool flash(std::span<const uint8_t> image) {
    if (!session()) return false;
    const uint32_t expected = area_crc(image);
    std::optional<uint32_t> crc = c_.checksum();
    if (!crc || gone()) return false;
    if (*crc != expected) {
      if (c_.erase() != Status::ok && c_.erase(true) != Status::ok) return false;
      if (c_.program_image(image, WINDOW) != Status::ok) return false;
      crc = c_.checksum();
      if (crc != expected) return false;
    }
    return c_.reboot() == Status::ok;
  }

  bool reboot() { return session() && c_.reboot() == Status::ok; }

 private:
  // h7load's sync (retried after a quiet line) and the board identified.
  bool session() {
    return c_.sync() == Status::ok && c_.info(1) == 5u && c_.info(2) == 1070u &&
           c_.info(4) == AREA_SIZE;
  }

  // The board started an application or stopped on a fault: no bootloader to talk to.
  bool gone() const { return !c_.handoffs().empty() || c_.stop() == emu::Stop::fault; }

  Session& c_;
};

struct Case {
  size_t frame;
  Fault fault;
  CarryOn carry_on;
  // A host that pipelines: its reboot goes out in the same write as its checksum after the upload,
  // and right behind the faulted frame.
  bool reboot_behind = false;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << "frame " << c.frame << ' ' << name(c.fault)
      << (c.reboot_behind ? " with a reboot behind" : "")
      << (c.carry_on == CarryOn::reboot ? ", then reboot" : ", then update again");
}

std::string case_name(const Case& c) {
  return "Frame" + std::to_string(c.frame) + std::string(name(c.fault)) +
         (c.reboot_behind ? "RebootBehind" : "") +
         (c.carry_on == CarryOn::reboot ? "ThenReboot" : "ThenUpdate");
}

class LineFault {
 public:
  LineFault(std::vector<uint8_t> img, Case c)
      : board(board_options()), client(board, h7load::Limits{}), image(std::move(img)), case_(c) {
    client.set_line([this](std::vector<uint8_t>& frame) {
      const bool faulted = frames_++ == case_.frame;
      const bool last_checksum = uploaded_ && frame[0] == h7load::wire::checksum;
      uploaded_ = uploaded_ || frame[0] == h7load::wire::program;
      if (faulted) apply(case_.fault, frame);
      if (case_.reboot_behind && (faulted || last_checksum)) {
        frame.insert(frame.end(), {h7load::wire::reboot, h7load::wire::eoc});
      }
    });
    client.run_for(20ms);  // the bootloader starts serving
  }

  void run_and_check() {
    Host host(client);
    // A reboot the user asks for afterwards reports no update.
    bool reported = host.flash(image);
    if (!reported && !started()) {
      if (case_.carry_on == CarryOn::update_again) {
        reported = host.flash(image);
      } else {
        host.reboot();
      }
    }
    if (!started()) client.run_for(1s);

    const bool whole = std::ranges::equal(area(board.chip()), padded(image));
    EXPECT_FALSE(started() && !whole) << "started a partial image";
    EXPECT_FALSE(reported && !(started() && whole)) << "reported an update that did not take";
    for (const std::string& e : client.errors()) ADD_FAILURE() << e;
  }

  bool started() const { return !client.handoffs().empty(); }

  emu::Board board;
  Session client;
  std::vector<uint8_t> image;

 private:
  Case case_;
  size_t frames_ = 0;
  bool uploaded_ = false;  // a program command has gone out
};

TEST(LineFaultPlan, CleanUpdateTakesThePlannedFrames) {
  emu::Board board(board_options());
  Session client(board, h7load::Limits{});
  size_t frames = 0;
  client.set_line([&](std::vector<uint8_t>&) { ++frames; });
  client.run_for(20ms);
  const std::vector<uint8_t> image = small_image();
  EXPECT_TRUE(Host(client).flash(image));
  EXPECT_EQ(frames, planned_frames(image.size()));
  EXPECT_EQ(client.run_for(1s).stop, emu::Stop::handoff);
}

// An image whose last program command would hold 32 bytes, starting with a reboot. A command of
// 32 bytes has EOC for its length byte: with its command byte read as the checksum command, the
// board answers a checksum and reads the reboot next, before the host has seen the answer.
TEST(LastProgramCommand, ReadAsAChecksumNeverStartsThePartialImage) {
  std::vector<uint8_t> image = small_image();
  const size_t full_commands = (image.size() + MAX_PROGRAM - 1) / MAX_PROGRAM;
  image.resize(full_commands * MAX_PROGRAM, 0x00);
  image.insert(image.end(), {0x30, 0x20});
  image.resize(image.size() + 30, 0x5A);
  const size_t last_program = 4 + 2 + full_commands;
  LineFault(image, {last_program, Fault::command_read_as_checksum, CarryOn::reboot})
      .run_and_check();
}

// An image of 32 bytes, or one whose last command would hold 32, goes whole in commands none of
// which holds 32 bytes.
TEST(LastProgramCommand, NeverHolds32Bytes) {
  for (const size_t size : {size_t{32}, MAX_PROGRAM + 32, 2 * MAX_PROGRAM + 32}) {
    emu::Board board(board_options());
    Session client(board, h7load::Limits{});
    client.run_for(20ms);
    std::vector<uint8_t> image = small_image();
    image.resize(size);
    std::vector<size_t> lengths;
    client.set_line([&](std::vector<uint8_t>& frame) {
      if (frame[0] == h7load::wire::program) lengths.push_back(frame[1]);
    });
    ASSERT_NO_THROW(client.identify());
    ASSERT_EQ(client.erase(), Status::ok);
    ASSERT_EQ(client.program_image(image), Status::ok);
    EXPECT_EQ(client.checksum(), area_crc(image)) << size << " bytes";
    EXPECT_EQ(std::accumulate(lengths.begin(), lengths.end(), size_t{0}), size);
    EXPECT_EQ(std::ranges::count(lengths, size_t{32}), 0) << size << " bytes";
  }
}

// A stopped upload, then a host that only asks for a reboot, with its sync read as the checksum
// command: the board's answer verifies the partial image for a reboot. It is no answer to a
// sync, so h7load syncs again, and that sync ends the verified update before the reboot, which
// the board answers with the failed pair.
TEST(StoppedUpload, RebootWhoseSyncIsReadAsAChecksumStartsNothing) {
  emu::Board board(board_options());
  Session client(board, h7load::Limits{});
  client.run_for(20ms);
  const std::vector<uint8_t> image = small_image();
  ASSERT_GT(image.size(), 2 * MAX_PROGRAM);
  ASSERT_NO_THROW(client.identify());
  ASSERT_EQ(client.erase(), Status::ok);
  ASSERT_EQ(client.program_image(std::span(image).first(2 * MAX_PROGRAM)), Status::ok);

  std::vector<uint8_t> commands;
  client.set_line([&](std::vector<uint8_t>& frame) {
    if (commands.empty()) frame[0] = h7load::wire::checksum;
    commands.push_back(frame[0]);
  });
  EXPECT_FALSE(Host(client).reboot()) << "the reboot was not refused";
  client.run_for(1s);
  EXPECT_TRUE(client.handoffs().empty()) << "started a partial image";
  EXPECT_EQ(commands, (std::vector<uint8_t>{0x29, 0x21, 0x22, 0x22, 0x22, 0x30}));
  for (const std::string& e : client.errors()) ADD_FAILURE() << e;
}

// A host that sends its reboot in the same write as its checksum, after an upload whose data a
// line fault changed: the board answers the checksum and then reads the reboot before the host
// could compare the CRC. The answer had not left when the reboot arrived, so it verifies
// nothing: the reboot gets the failed pair and the corrupted image does not start.
TEST(PipelinedReboot, BehindTheChecksumStartsNothing) {
  emu::Board board(board_options());
  Session client(board, h7load::Limits{});
  client.run_for(20ms);
  std::vector<uint8_t> image = small_image();
  image[600] ^= 0x10;
  ASSERT_NO_THROW(client.identify());
  ASSERT_EQ(client.erase(), Status::ok);
  ASSERT_EQ(client.program_image(image, WINDOW), Status::ok);
  client.send(std::array<uint8_t, 4>{0x29, 0x20, 0x30, 0x20});
  client.run_for(1s);
  EXPECT_TRUE(client.handoffs().empty()) << "started an image the host had not compared";
  EXPECT_EQ(client.text().substr(4), std::string("\x12\x10\x12\x11", 4))
      << "the checksum's answer, then the reboot's failed pair";
  for (const std::string& e : client.errors()) ADD_FAILURE() << e;
}

// None before the target build is there: the executable's cases are skipped then, and listed
// again once it is.
std::vector<Case> every_frame() {
  std::vector<Case> out;
  if (h7test::target_build_missing()) return out;
  for (size_t f = 0; f < planned_frames(small_image().size()); ++f) {
    for (Fault fault : {Fault::command_dropped, Fault::command_flipped,
                        Fault::command_read_as_checksum, Fault::byte_dropped}) {
      for (CarryOn carry_on : {CarryOn::update_again, CarryOn::reboot}) {
        out.push_back({f, fault, carry_on});
      }
    }
    for (Fault fault : {Fault::command_dropped, Fault::command_flipped,
                        Fault::command_read_as_checksum, Fault::byte_flipped}) {
      out.push_back({f, fault, CarryOn::update_again, true});
    }
  }
  return out;
}

// Frames of the large image's update drawn from a seeded spread, program commands most of them.
std::vector<Case> large_sample() {
  std::vector<Case> out;
  std::mt19937 rng(11);
  const size_t frames = planned_frames(LARGE_IMAGE_SIZE);
  std::uniform_int_distribution<size_t> frame(0, frames - 1);
  std::uniform_int_distribution<int> fault(0, 3), carry_on(0, 1);
  while (out.size() < 12) {
    const Case c{frame(rng), static_cast<Fault>(fault(rng)), static_cast<CarryOn>(carry_on(rng))};
    if (std::ranges::none_of(out, [&](const Case& o) { return case_name(o) == case_name(c); })) {
      out.push_back(c);
    }
  }
  return out;
}

class SmallImage : public ::testing::TestWithParam<Case> {};

TEST_P(SmallImage, NeverStartsAPartialImageNorReportsAFalseSuccess) {
  LineFault(small_image(), GetParam()).run_and_check();
}

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(SmallImage);
INSTANTIATE_TEST_SUITE_P(Sweep, SmallImage, ::testing::ValuesIn(every_frame()),
                         [](const auto& info) { return case_name(info.param); });

class LargeImage : public ::testing::TestWithParam<Case> {};

TEST_P(LargeImage, NeverStartsAPartialImageNorReportsAFalseSuccess) {
  LineFault(large_image(), GetParam()).run_and_check();
}

INSTANTIATE_TEST_SUITE_P(Sample, LargeImage, ::testing::ValuesIn(large_sample()),
                         [](const auto& info) { return case_name(info.param); });

}  // namespace
}  // namespace e2e
