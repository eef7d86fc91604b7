/*
 * Answers a datagram in a fixed order: the acknowledgement, then the login reply, then the test's
 * script, whose packets therefore follow the usual answers. Numbers come from one counter for
 * packets sent with send(), while an acknowledgement repeats the client's number. The free
 * functions read client packets at fixed offsets and check lengths before reading.
 */
#include "scripted_server.hpp"

#include "dovetel/protocol.hpp"
#include "raw_client.hpp"
#include "server_packet.hpp"

namespace dovetel::test {

namespace {

// A field cut off by the packet's end reads as 0: at 4 in a 5-byte datagram gives 0, just like a
// real zero.
std::uint16_t le16_at(const Bytes& b, std::size_t at) {
  return at + 1 < b.size() ? static_cast<std::uint16_t>(b[at] | b[at + 1] << 8) : 0;
}
std::uint32_t le32_at(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(le16_at(b, at) | std::uint32_t{le16_at(b, at + 2)} << 16);
}

}  // namespace

std::uint16_t ScriptedServer::send(std::uint16_t command, const Bytes& body) {
  const std::uint16_t sequence = sequence_++;
  send_raw(ServerPacket(command, sequence).raw(body));
  return sequence;
}

void ScriptedServer::handle(const Bytes& datagram) {
  // Datagrams set aside here run no script and, since ticks() looks at `received`, do not start
  // the ticks.
  if (silent || (ignore && ignore(datagram))) {
    unanswered.push_back(datagram);
    return;
  }
  received.push_back(datagram);
  const std::uint16_t command = le16_at(datagram, 2);
  // An acknowledgement is not itself acknowledged, or two sides doing so would never stop.
  if (command != client_cmd::ack) send_raw(ServerPacket(server_cmd::ack, le16_at(datagram, 4)));
  if (command == client_cmd::login && answer_login) {
    send(server_cmd::login_reply, Fields().le32(uin_of(datagram)).raw(hex("7f 00 00 01")));
  }
  if (script) script(datagram, *this);
}

std::vector<Bytes> ScriptedServer::with_command(std::uint16_t command) const {
  std::vector<Bytes> found;
  for (const Bytes& d : received) {
    if (le16_at(d, 2) == command) found.push_back(d);
  }
  return found;
}

std::uint32_t uin_of(const Bytes& client_packet) { return le32_at(client_packet, 6); }
std::uint32_t recipient_of(const Bytes& message_packet) { return le32_at(message_packet, 10); }
std::uint16_t message_type_of(const Bytes& message_packet) { return le16_at(message_packet, 14); }

std::string message_text_of(const Bytes& message_packet) {
  const std::size_t length = le16_at(message_packet, 16);
  if (length == 0 || kMessageHeaderSize + length > message_packet.size()) return {};
  // The count includes the zero byte: 6 for "hello" copies 5 characters.
  return std::string(message_packet.begin() + kMessageHeaderSize,
                     message_packet.begin() + static_cast<long>(kMessageHeaderSize + length - 1));
}

std::string password_of(const Bytes& login_packet) {
  // Header, the own port (4 bytes), then the counted password.
  constexpr std::size_t at = kClientHeaderSize + 4;
  const std::size_t length = le16_at(login_packet, at);
  if (length == 0 || at + 2 + length > login_packet.size()) return {};
  return std::string(login_packet.begin() + at + 2,
                     login_packet.begin() + static_cast<long>(at + 1 + length));
}

}  // namespace dovetel::test
