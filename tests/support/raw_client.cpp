#include "raw_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "dovetel/protocol.hpp"
#include "dovetel/wire.hpp"

namespace dovetel::test {

std::uint16_t command_of(const Bytes& packet) {
  return packet.size() >= 4 ? read_le16(packet.data() + 2) : 0;
}

std::uint16_t sequence_of(const Bytes& packet) {
  return packet.size() >= 6 ? read_le16(packet.data() + 4) : 0;
}

RawClient::RawClient(std::uint16_t server_port, std::uint32_t uin, int family) : uin_(uin) {
  fd_ = socket(family, SOCK_DGRAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(server_port);
  sockaddr_in6 server6{};
  server6.sin6_family = AF_INET6;
  server6.sin6_addr = in6addr_loopback;
  server6.sin6_port = htons(server_port);
  const bool v6 = family == AF_INET6;
  if (connect(fd_,
              v6 ? reinterpret_cast<sockaddr*>(&server6) : reinterpret_cast<sockaddr*>(&server),
              v6 ? sizeof server6 : sizeof server) < 0) {
    close(fd_);
    throw std::runtime_error("connect");
  }
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
  local_port_ = ntohs(v6 ? reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port
                         : reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
}

RawClient::~RawClient() {
  if (fd_ >= 0) close(fd_);
}

void RawClient::send_raw(const Bytes& datagram) {
  if (::send(fd_, datagram.data(), datagram.size(), 0) < 0) {
    // A refused send (no server) is not an error for these tests.
  }
}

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

std::uint16_t RawClient::send(std::uint16_t command, const Bytes& body, int copies) {
  const std::uint16_t sequence = sequence_++;
  const Bytes packet = client_packet(command, sequence, uin_, body);
  for (int i = 0; i < copies; ++i) send_raw(packet);
  return sequence;
}

std::uint16_t RawClient::send_login(const std::string& password, std::uint32_t status) {
  // The login carries its header number and the next one; both are used up.
  const auto next = static_cast<std::uint16_t>(sequence_ + 1);
  const std::uint16_t sequence =
      send(client_cmd::login, login_body(local_port_, password, status, next));
  ++sequence_;
  return sequence;
}

bool RawClient::login(const std::string& password, std::uint32_t status) {
  send_login(password, status);
  return wait_for(server_cmd::login_reply).has_value();
}

std::uint16_t RawClient::send_text(std::uint32_t recipient, const std::string& text) {
  return send(client_cmd::send_message, text_message_body(recipient, text), kAckCopies);
}

std::optional<Bytes> RawClient::receive_one(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
  Bytes buf(4096);
  const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  const std::uint16_t command = command_of(buf);
  const bool sequenced = command != server_cmd::ack && command != server_cmd::force_disconnect &&
                         command != server_cmd::new_uin;
  if (auto_ack && sequenced) {
    send_raw(client_packet(client_cmd::ack, sequence_of(buf), uin_));
  }
  received.push_back(buf);
  return buf;
}

std::vector<Bytes> RawClient::receive(int quiet_ms, int max_ms) {
  std::vector<Bytes> got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    auto packet = receive_one(quiet_ms);
    if (!packet) break;
    got.push_back(std::move(*packet));
  }
  return got;
}

std::optional<Bytes> RawClient::wait_for(std::uint16_t command, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto packet = receive_one(static_cast<int>(left.count()));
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
