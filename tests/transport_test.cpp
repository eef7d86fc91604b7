// Connecting to a server on loopback, the header and sequence rules, and the
// datagram primitives.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "dovetel/client.hpp"
#include "support/session_fixture.hpp"

namespace dovetel::test {
namespace {

bool descriptor_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

int open_descriptors() {
  int n = 0;
  for (int fd = 0; fd < 1024; ++fd) n += descriptor_open(fd) ? 1 : 0;
  return n;
}

using Connect = SessionTest;

TEST_F(Connect, ToADottedAddressRecordsTheLocalAddressAndPort) {
  LoopbackPeer peer;
  capture_logs(4);
  const int fd = connect_server("127.0.0.1", peer.port());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(get_socket(), fd);
  EXPECT_EQ(logs, (std::vector<LogLine>{{4, "Socket created attempting to connect\n"}}));

  std::uint8_t probe[] = {1, 2, 3};
  ASSERT_EQ(send_packet(fd, probe, sizeof probe), 3);
  auto got = peer.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Bytes({1, 2, 3}));
  // own_port holds the port the peer sees, in network order, high half zero.
  EXPECT_EQ(session.own_port, htons(peer.client_port()));
  EXPECT_EQ(session.own_address, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(session.proxy.bound_port, htons(peer.client_port()));
}

TEST_F(Connect, ResolvesAHostName) {
  LoopbackPeer peer;
  ASSERT_GE(connect_server("localhost", peer.port()), 0);
  std::uint8_t probe[] = {9};
  send_packet(get_socket(), probe, 1);
  EXPECT_TRUE(peer.receive());
}

TEST_F(Connect, UsesOnlyTheLow16BitsOfThePort) {
  LoopbackPeer peer;
  ASSERT_GE(connect_server("127.0.0.1", 0x10000 + peer.port()), 0);
  std::uint8_t probe[] = {9};
  send_packet(get_socket(), probe, 1);
  EXPECT_TRUE(peer.receive());
}

struct FailCase {
  const char* host;
  LogLine line;
};

TEST_F(Connect, FailuresLogOneLevel1LineAndKeepTheSocketOpen) {
  const FailCase cases[] = {
      {"nonexistent.invalid", {1, "Can't find hostname: nonexistent.invalid\n"}},
      // A dotted parse of the broadcast address yields "no address", so it is
      // looked up as a name; connecting a datagram socket to it is refused.
      {"255.255.255.255", {1, "Connection refused\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    logs.clear();
    capture_logs(1);
    EXPECT_EQ(connect_server(c.host, 4000), -1);
    EXPECT_EQ(logs, std::vector<LogLine>{c.line});
    EXPECT_TRUE(session.udp_open);
    EXPECT_TRUE(descriptor_open(session.udp_socket));
    disconnect_server();
    EXPECT_FALSE(descriptor_open(session.udp_socket));
  }
}

TEST_F(Connect, HostNameInTheFailureLineIsCutToItsBuffer) {
  capture_logs(1);
  const std::string host(700, 'q');
  EXPECT_EQ(connect_server(host.c_str(), 4000), -1);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].text.size(), 511u);
  EXPECT_EQ(logs[0].text.rfind("Can't find hostname: qqq", 0), 0u);
}

TEST_F(Connect, ReconnectingDoesNotLeakTheEarlierSocket) {
  LoopbackPeer peer;
  const int before = open_descriptors();
  ASSERT_GE(connect_server("127.0.0.1", peer.port()), 0);
  const int second = connect_server("127.0.0.1", peer.port());
  ASSERT_GE(second, 0);
  EXPECT_EQ(open_descriptors(), before + 1);
  std::uint8_t probe[] = {5};
  send_packet(second, probe, 1);
  EXPECT_TRUE(peer.receive());
}

TEST_F(Connect, DisconnectClosesOnlyWhatTheLibraryOpened) {
  LoopbackPeer peer;
  const int fd = connect_server("127.0.0.1", peer.port());
  ASSERT_GE(fd, 0);
  disconnect_server();
  EXPECT_FALSE(descriptor_open(fd));
  EXPECT_EQ(get_socket(), -1);  // a closed number is never handed out
  // The freed number goes to the next descriptor the process opens; a second
  // disconnect must not close that one.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  disconnect_server();
  EXPECT_TRUE(descriptor_open(pipe_fds[0]));
  EXPECT_TRUE(descriptor_open(pipe_fds[1]));
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

TEST_F(SessionTest, DisconnectBeforeAnyConnectLeavesDescriptorZeroAlone) {
  // Before any connect there is no socket, not descriptor 0 (standard
  // input); put a pipe there so the test can see whether it gets closed.
  const int saved = dup(0);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  ASSERT_EQ(dup2(pipe_fds[0], 0), 0);
  ASSERT_EQ(get_socket(), -1);
  ASSERT_EQ(get_proxy_socket(), -1);
  disconnect_server();
  const bool still_open = descriptor_open(0);
  dup2(saved, 0);
  close(saved);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  EXPECT_TRUE(still_open);
}

using Datagrams = ConnectedTest;

TEST_F(Datagrams, SendReturnsTheWriteResultAndReceiveTakesOneDatagram) {
  std::uint8_t out[10] = {2, 0, 10, 0, 1, 0, 0, 0, 0, 0};
  EXPECT_EQ(send_packet(get_socket(), out, sizeof out), 10);
  ASSERT_TRUE(peer.receive());
  peer.send(hex("02 00 5a 00 07 00 aa bb"));
  peer.send(hex("02 00 0a 00"));
  std::uint8_t in[1030];
  EXPECT_EQ(receive_packet(get_socket(), in, sizeof in), 8);
  EXPECT_EQ(Bytes(in, in + 8), hex("02 00 5a 00 07 00 aa bb"));
  EXPECT_EQ(receive_packet(get_socket(), in, 3), 3);  // a datagram longer than asked is cut
  EXPECT_EQ(Bytes(in, in + 3), hex("02 00 0a"));
}

TEST_F(Datagrams, SendOnAClosedSocketFails) {
  const int fd = get_socket();
  disconnect_server();
  std::uint8_t out[1] = {0};
  EXPECT_EQ(send_packet(fd, out, 1), -1);
}

// Header and sequence rules, seen on the wire.
TEST_F(Datagrams, FirstPacketAfterStartCarriesSequenceOneAndTheOwnUin) {
  init_session(123456789, "pw");
  send_login_followup();
  auto d = peer.receive();
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, hex("02 00 4c 04 01 00 15 cd 5b 07"));
}

TEST_F(Datagrams, PacketsTakeConsecutiveNumbersAndAcknowledgementsTakeNone) {
  init_session(1, "pw");
  session.sequence = 300;
  send_login_followup();
  acknowledge(0x4444);
  confirm_old_messages();
  auto all = peer.queued();
  ASSERT_EQ(all.size(), 8u);
  EXPECT_EQ(read_le16(&all[0][4]), 300);
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(read_le16(&all[i][4]), 0x4444);
  EXPECT_EQ(read_le16(&all[7][4]), 301);
  EXPECT_EQ(session.sequence, 302);
}

TEST_F(Datagrams, SequenceWrapsFrom65535ToZero) {
  init_session(1, "pw");
  session.sequence = 65535;
  send_login_followup();
  send_login_followup();
  auto all = peer.queued();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(read_le16(&all[0][4]), 65535);
  EXPECT_EQ(read_le16(&all[1][4]), 0);
  EXPECT_EQ(session.sequence, 1);
}

// Once the server's port has closed, every other write of the six copies
// of a message takes the network's refusal off the socket, so no read would
// ever see it: the refused write itself ends the connection, once.
TEST_F(Datagrams, AWriteRefusedByAClosedPortIsALostConnection) {
  capture_logs(4);
  int disconnects = 0;
  session.hooks.on_disconnected = [&] { ++disconnects; };
  init_session(1, "pw");
  peer.close();
  send_message(1002, "first");
  EXPECT_EQ(disconnects, 1);
  EXPECT_FALSE(session.udp_open);
  EXPECT_EQ(logs, (std::vector<LogLine>{{1, "Connection terminated\n"}}));
  // Later commands find no connection and send nothing.
  EXPECT_EQ(set_status(kStatusOnline), -1);
  EXPECT_EQ(disconnects, 1);
}

TEST_F(SessionTest, CommandsWithoutAConnectionSendNothingButUseTheirNumber) {
  init_session(1, "pw");
  session.sequence = 50;
  EXPECT_EQ(set_status(0x13), -1);
  EXPECT_EQ(session.last_status, 0x13u);  // updated even though the send failed
  EXPECT_EQ(session.sequence, 51);
  EXPECT_EQ(acknowledge(9), -1);
  EXPECT_EQ(session.sequence, 51);
}

}  // namespace
}  // namespace dovetel::test
