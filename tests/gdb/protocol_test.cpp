// The GDB server's protocol edge cases, as packets on its TCP port in this process: what GDB
// itself rarely sends (bad checksums, an oversized packet, unknown packets, reads across a
// region boundary or of nothing), and what it relies on (PacketSize, the memory map, a
// breakpoint in flash that leaves flash as the firmware reads it).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "emu/board.h"
#include "emu/gdb/packet.h"
#include "emu/gdb/server.h"
#include "target_build.h"

namespace {

using namespace std::chrono_literals;
using emu::gdb::frame;

emu::Options options() {
  emu::Options o;
  o.firmware = h7test::target_dir() / "h7boot.elf";
  o.idcode = 0x10016450;
  return o;
}

class Protocol : public ::testing::Test {
 protected:
  Protocol() : board_(options()), server_(board_, 0, true) {
    board_.power_on();
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server_.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    server_.poll(1000ms);  // the connection
    timeval timeout{0, 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~Protocol() override { close(fd_); }

  // Sends raw bytes and serves them: everything the server answered.
  std::string exchange(const std::string& raw) {
    EXPECT_EQ(send(fd_, raw.data(), raw.size(), 0), static_cast<ssize_t>(raw.size()));
    std::string got;
    for (int i = 0; i < 200; ++i) {
      server_.poll(1ms);
      char buf[8192];
      for (ssize_t n; (n = recv(fd_, buf, sizeof buf, 0)) > 0;) got.append(buf, buf + n);
      const size_t hash = got.rfind('#');
      if (got == "-" || (hash != std::string::npos && hash + 3 == got.size())) break;
    }
    return got;
  }
  // One well-formed packet: its reply's body (after the acknowledgement).
  std::string reply(const std::string& packet) {
    const std::string got = exchange(frame(packet));
    EXPECT_EQ(got.substr(0, 2), "+$") << got << " for " << packet;
    return got.size() >= 5 ? got.substr(2, got.size() - 5) : got;
  }

  emu::Board board_;
  emu::gdb::Server server_;
  int fd_ = -1;
};

TEST_F(Protocol, BadChecksumIsAnsweredMinusAndTheGoodCopyServed) {
  const std::string good = frame("qAttached");
  std::string bad = good;
  bad[bad.size() - 1] = bad[bad.size() - 1] == '0' ? '1' : '0';
  EXPECT_EQ(exchange(bad), "-");
  EXPECT_EQ(exchange(good), "+" + frame("1"));
}

TEST_F(Protocol, OversizedPacketIsRefusedWithAnErrorAndTheNextServed) {
  const std::string big = "X20000000,0:" + std::string(emu::gdb::PACKET_SIZE + 1, 'a');
  EXPECT_EQ(exchange(frame(big)), "+" + frame("E02"));
  EXPECT_EQ(reply("qAttached"), "1");
}

TEST_F(Protocol, UnknownPacketsHaveAnEmptyReply) {
  for (const char* p : {"vMustReplyEmpty", "qNoSuchQuery", "j", "Z9,0,0", "vNoSuch;1"}) {
    EXPECT_EQ(reply(p), "") << p;
  }
}

TEST_F(Protocol, PacketSizeAndTheFlashSectorsAreAnnounced) {
  EXPECT_NE(reply("qSupported:swbreak+").find("PacketSize=4000;"), std::string::npos);
  const std::string map = reply("qXfer:memory-map:read::0,4000");
  EXPECT_EQ(map.front(), 'l');
  EXPECT_NE(map.find("<memory type=\"flash\" start=\"0x08000000\" length=\"0x00200000\">"
                     "<property name=\"blocksize\">0x00020000</property>"),
            std::string::npos);
  EXPECT_NE(map.find("<memory type=\"ram\" start=\"0x20000000\" length=\"0x00020000\"/>"),
            std::string::npos);
}

struct ReadCase {
  const char* name;
  const char* packet;
  std::string reply;
};

void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.packet;
}

class Reads : public Protocol, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(Reads, AnswerWhatIsMappedAndDoNotFaultTheFirmware) {
  EXPECT_EQ(reply(GetParam().packet), GetParam().reply);
  // The CPU runs on as if nothing had been read: no stop reply, no fault.
  EXPECT_EQ(exchange(frame("c")), "+");
  const emu::RunResult r = board_.run_for(20ms);
  EXPECT_EQ(r.stop, emu::Stop::time) << r.message;
}

INSTANTIATE_TEST_SUITE_P(Memory, Reads,
                         ::testing::Values(
                             // DTCM's last 8 bytes, then nothing: the part that exists.
                             ReadCase{"across_dtcm_end", "m2001fff8,10", std::string(2 * 8, '0')},
                             ReadCase{"unmapped", "m60000000,4", "E01"},
                             ReadCase{"hole_in_peripherals", "m40000000,4", "E01"},
                             // DBGMCU_IDC through the chip model, as the options set it.
                             ReadCase{"peripheral", "m5c001000,4", "50640110"},
                             ReadCase{"beyond_the_address_space", "mfffffffe,4", "E01"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Protocol, FlashBreakpointLeavesFlashAsTheFirmwareReadsIt) {
  const std::string before = reply("m8000000,40");
  EXPECT_EQ(reply("Z0,8000010,2"), "OK");
  EXPECT_EQ(reply("m8000000,40"), before);
  EXPECT_EQ(reply("z0,8000010,2"), "OK");
}

}  // namespace
