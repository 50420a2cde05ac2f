// The TCP end of UART7 sends each byte at once: the client socket it accepts has Nagle's
// algorithm off, so a reply byte is not held back for the peer's delayed acknowledgement. It
// serves one client: a second is told that the board is in use and closed.
#include "emu/link.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace emu {
namespace {

using namespace std::chrono_literals;

uint16_t free_port() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// The process's TCP socket whose peer is `peer`: the one the link accepted.
int accepted_socket(const sockaddr_in& peer) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename());
    sockaddr_in p{};
    socklen_t len = sizeof p;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&p), &len) == 0 && p.sin_family == AF_INET &&
        p.sin_port == peer.sin_port && p.sin_addr.s_addr == peer.sin_addr.s_addr)
      return fd;
  }
  return -1;
}

// A client connected to 127.0.0.1:port.
int connect_to(uint16_t port) {
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return client;
}

TEST(TcpLink, AcceptedClientSendsEachByteAtOnce) {
  const uint16_t port = free_port();
  Link link("tcp:" + std::to_string(port));
  const int client = connect_to(port);
  link.poll(1s);  // accepts the client

  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len);
  const int accepted = accepted_socket(mine);
  ASSERT_GE(accepted, 0);
  int nodelay = 0;
  len = sizeof nodelay;
  ASSERT_EQ(getsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_NE(nodelay, 0);

  const uint8_t reply[] = {0x12, 0x10};
  link.write(reply);
  uint8_t got[2] = {};
  ASSERT_EQ(recv(client, got, 2, MSG_WAITALL), 2);
  EXPECT_EQ(got[0], 0x12);
  EXPECT_EQ(got[1], 0x10);
  close(client);
}

TEST(TcpLink, SecondClientIsToldTheBoardIsInUseAndTheFirstKeepsIt) {
  const uint16_t port = free_port();
  Link link("tcp:" + std::to_string(port));
  const int first = connect_to(port);
  link.poll(1s);  // accepts the first client
  const int second = connect_to(port);
  link.poll(1s);  // turns the second away

  timeval limit{5, 0};
  setsockopt(second, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string heard;
  char buf[256];
  for (ssize_t n; (n = recv(second, buf, sizeof buf, 0)) > 0;) heard.append(buf, buf + n);
  EXPECT_EQ(heard, Link::IN_USE_LINE);  // and then the end of the stream, not a time-out
  close(second);

  const uint8_t to_board[] = {0x21, 0x20};
  ASSERT_EQ(send(first, to_board, 2, 0), 2);
  std::vector<uint8_t> got;
  for (int i = 0; i < 50 && got.size() < 2; ++i) {
    const std::vector<uint8_t> more = link.poll(100ms);
    got.insert(got.end(), more.begin(), more.end());
  }
  EXPECT_EQ(got, std::vector<uint8_t>(std::begin(to_board), std::end(to_board)));
  const uint8_t reply[] = {0x12, 0x10};
  link.write(reply);
  uint8_t back[2] = {};
  ASSERT_EQ(recv(first, back, 2, MSG_WAITALL), 2);
  EXPECT_EQ(back[1], 0x10);
  close(first);
}

}  // namespace
}  // namespace emu
