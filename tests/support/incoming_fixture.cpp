/*
 * Passes datagrams between a loopback peer and the client's session, one at a time and in the
 * test's own thread. SetUp fixes the UIN and sequence, so that expected packets can be written
 * down in advance, and lets the peer learn the client's address before anything is delivered. The
 * client's answers then wait at the peer until a test reads them.
 */
#include "incoming_fixture.hpp"

#include <poll.h>

#include "dovetel/protocol.hpp"
#include "dovetel/wire.hpp"

namespace dovetel::test {

void IncomingTest::SetUp() {
  ConnectedTest::SetUp();
  init_session(kOwnUin, "secret");
  session.sequence = kFirstSequence;
  // The peer learns the client's address from a first datagram.
  const std::uint8_t hello = 0;
  send_packet(get_socket(), &hello, 1);
  // Also takes the hello off the peer's queue, so that answers() doesn't list it.
  ASSERT_TRUE(peer.receive());
  capture_logs(4);
  recorder.install();
}

Bytes sent_message_packet(Uin recipient, std::uint16_t type, std::string_view text) {
  return ServerPacket(client_cmd::send_message, IncomingTest::kFirstSequence)
      .le32(IncomingTest::kOwnUin)
      .le32(recipient)
      .le16(type)
      .le16(static_cast<std::uint16_t>(text.size() + 1))
      .raw(text)
      .u8(0);
}

// The length field counts the closing zero byte: "hi" is announced as 3.
Bytes stored_message_packet(std::uint16_t sequence, Uin from, std::uint16_t type,
                            std::string_view text) {
  return ServerPacket(220, sequence)
      .le32(from)
      .le16(2001)
      .u8(2)
      .u8(3)
      .u8(4)
      .u8(5)
      .le16(type)
      .le16(static_cast<std::uint16_t>(text.size() + 1))
      .raw(text)
      .u8(0);
}

bool IncomingTest::client_readable(int timeout_ms) {
  pollfd p{get_socket(), POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1;
}

void IncomingTest::deliver(const Bytes& datagram) {
  peer.send(datagram);
  if (!client_readable(2000)) {
    ADD_FAILURE() << "the datagram did not reach the client";
    return;
  }
  process_incoming();
}

std::vector<std::string> IncomingTest::answers() {
  std::vector<std::string> out;
  for (const Bytes& d : answers_raw()) out.push_back(summary(d));
  return out;
}

std::string summary(const Bytes& datagram) {
  // The command is read from bytes 2 and 3 and the sequence from 4 and 5, so six bytes are the
  // least that can be summarized.
  if (datagram.size() < 6) return "short datagram of " + std::to_string(datagram.size());
  return std::to_string(read_le16(datagram.data() + 2)) + "/" +
         std::to_string(read_le16(datagram.data() + 4));
}

std::vector<std::string> times(int count, const std::string& line) {
  return std::vector<std::string>(static_cast<std::size_t>(count), line);
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace dovetel::test
