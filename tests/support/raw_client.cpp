/*
 * Speaks the client side of the protocol packet by packet, so that a test controls what a server
 * is sent and sees what it answers. Free functions build packet bodies and headers; the client's
 * senders add the next sequence number and pass the result to send_raw. Incoming packets go
 * through receive_one, which acknowledges them if asked and appends them to the received list. The
 * waiting methods are loops around it, so packets they pass over can still be found in that list.
 */
#include "raw_client.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include "dovetel/protocol.hpp"
#include "dovetel/wire.hpp"

namespace dovetel::test {

// The command is the little-endian number in bytes 2 and 3: 02 00 e8 03 gives 0x03e8, or 1000. A
// packet too short to hold it gives 0.
std::uint16_t command_of(const Bytes& packet) {
  return packet.size() >= 4 ? read_le16(packet.data() + 2) : 0;
}

std::uint16_t sequence_of(const Bytes& packet) {
  return packet.size() >= 6 ? read_le16(packet.data() + 4) : 0;
}

RawClient::RawClient(std::uint16_t server_port, std::uint32_t uin, int family)
    : socket_(SOCK_DGRAM, family), uin_(uin), local_port_(socket_.port()) {
  // A connected UDP socket gets datagrams from this server alone, and send needs no address.
  socket_.connect_to(server_port);
}

RawClient::~RawClient() = default;

void RawClient::send_raw(const Bytes& datagram) {
  if (::send(socket_.fd(), datagram.data(), datagram.size(), 0) < 0) {
    // A refused send (no server) is not an error for these tests.
  }
}

// The header takes 10 bytes: version at 0, command at 2, sequence at 4 and uin at 6, with the body
// after it.
Bytes client_packet(std::uint16_t command, std::uint16_t sequence, std::uint32_t uin,
                    const Bytes& body) {
  return Fields().le16(kProtocolVersion).le16(command).le16(sequence).le32(uin).raw(body);
}

Bytes login_body(std::uint16_t local_port, const std::string& password, std::uint32_t status,
                 std::uint16_t next_sequence) {
  return Fields()
      .u8(static_cast<std::uint8_t>(local_port >> 8))
      .u8(static_cast<std::uint8_t>(local_port))
      .le16(0)
      .text(password)
      .le32(kLoginFixed1)
      .raw(hex("7f 00 00 01"))
      .u8(kLoginFixed2)
      .le32(status)
      .le32(kLoginFixed3)
      .le16(next_sequence)
      .le32(0)
      .le32(kLoginFixed4);
}

Bytes logout_body() {
  return Fields()
      .text(kLogoutText)
      .raw(Bytes(std::begin(kLogoutTrailer), std::end(kLogoutTrailer)));
}

Bytes text_message_body(std::uint32_t recipient, const std::string& text) {
  return Fields()
      .le32(recipient)
      .le16(message_type::text)
      .le16(static_cast<std::uint16_t>(text.size() + 1))
      .raw(text)
      .u8(0);
}

// The copies are one packet repeated under a single sequence number, so to the server they are
// duplicates and not new commands.
std::uint16_t RawClient::send(std::uint16_t command, const Bytes& body, int copies) {
  const std::uint16_t sequence = sequence_++;
  const Bytes packet = client_packet(command, sequence, uin_, body);
  for (int i = 0; i < copies; ++i) send_raw(packet);
  return sequence;
}

// With sequence_ at 7, the header carries 7, the body 8, and the next packet sent gets 9.
std::uint16_t RawClient::send_login(const std::string& password, std::uint32_t status) {
  // The login carries its header number and the next one; both are used up.
  const auto next = static_cast<std::uint16_t>(sequence_ + 1);
  const std::uint16_t sequence =
      send(client_cmd::login, login_body(local_port_, password, status, next));
  ++sequence_;
  return sequence;
}

// True means that a login reply came within the wait; what the reply holds is not examined.
bool RawClient::login(const std::string& password, std::uint32_t status) {
  send_login(password, status);
  return wait_for(server_cmd::login_reply).has_value();
}

std::uint16_t RawClient::send_text(std::uint32_t recipient, const std::string& text) {
  return send(client_cmd::send_message, text_message_body(recipient, text), kAckCopies);
}

// Nothing is returned on a timeout and also on a socket error, such as a refusal after a send to a
// port without a server, which can come well before the time is up.
std::optional<Bytes> RawClient::receive_one(int timeout_ms) {
  pollfd p{socket_.fd(), POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
  Bytes buf(4096);
  const ssize_t n = recv(socket_.fd(), buf.data(), buf.size(), 0);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  const std::uint16_t command = command_of(buf);
  // These three commands get no acknowledgement; answering an ack with an ack would be pointless
  // traffic.
  const bool sequenced = command != server_cmd::ack && command != server_cmd::force_disconnect &&
                         command != server_cmd::new_uin;
  if (auto_ack && sequenced) {
    send_raw(client_packet(client_cmd::ack, sequence_of(buf), uin_));
  }
  received.push_back(buf);
  return buf;
}

// The condition is tested before the clock, so one that already holds gives true even with a
// timeout of 0. An empty receive does not end the wait.
bool RawClient::receive_until(const std::function<bool()>& done, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    receive_one(static_cast<int>(left.count()));
  }
  return true;
}

std::vector<Bytes> RawClient::take_queued() {
  std::vector<Bytes> got;
  while (auto packet = receive_one(0)) got.push_back(std::move(*packet));
  return got;
}

bool RawClient::sync(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::vector<std::uint16_t> sent;
  // Starting at the present end of the list keeps acks that came before this call from counting.
  std::size_t looked_at = received.size();
  for (;;) {
    // Every 200 ms without an answer another keep-alive goes out under a new number. An ack to any
    // of them will do, since the answer to an earlier one may just be late.
    sent.push_back(send(client_cmd::keep_alive));
    const auto resend_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    for (;;) {
      for (; looked_at < received.size(); ++looked_at) {
        const Bytes& p = received[looked_at];
        if (command_of(p) != server_cmd::ack) continue;
        for (const std::uint16_t s : sent) {
          if (sequence_of(p) == s) return true;
        }
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      if (now >= resend_at) break;
      // The cast rounds down, so 0.4 ms left would become a timeout of 0 and the loop would spin;
      // adding 1 makes it wait.
      receive_one(static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::min(deadline, resend_at) - now)
              .count()) +
                  1);
    }
  }
}

std::optional<Bytes> RawClient::wait_for(std::uint16_t command, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto packet = receive_one(static_cast<int>(left.count()));
    // Unlike receive_until, this gives up at the first empty receive, a socket error included.
    // Packets that came before the call are not considered; received_with finds those.
    if (!packet) return std::nullopt;
    if (command_of(*packet) == command) return packet;
  }
}

std::vector<Bytes> RawClient::received_with(std::uint16_t command) const {
  std::vector<Bytes> out;
  for (const Bytes& p : received) {
    if (command_of(p) == command) out.push_back(p);
  }
  return out;
}

}  // namespace dovetel::test
