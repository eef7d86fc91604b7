#include "scripted_server.hpp"

#include <chrono>

#include "dovetel/protocol.hpp"
#include "raw_client.hpp"
#include "server_packet.hpp"

namespace dovetel::test {

namespace {

std::uint16_t le16_at(const Bytes& b, std::size_t at) {
  return at + 1 < b.size() ? static_cast<std::uint16_t>(b[at] | b[at + 1] << 8) : 0;
}
std::uint32_t le32_at(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(le16_at(b, at) | std::uint32_t{le16_at(b, at + 2)} << 16);
}

}  // namespace

std::string ScriptedServer::config_lines() const {
  return "icqhost=127.0.0.1\nicqport=" + std::to_string(port()) + "\n";
}

std::uint16_t ScriptedServer::send(std::uint16_t command, const Bytes& body) {
  const std::uint16_t sequence = sequence_++;
  peer_.send(ServerPacket(command, sequence).raw(body));
  return sequence;
}

void ScriptedServer::answer(const Bytes& datagram) {
  const std::uint16_t command = le16_at(datagram, 2);
  if (command != client_cmd::ack) peer_.send(ServerPacket(server_cmd::ack, le16_at(datagram, 4)));
  if (command == client_cmd::login && answer_login) {
    send(server_cmd::login_reply, Fields().le32(uin_of(datagram)).raw(hex("7f 00 00 01")));
  }
}

ProgramResult ScriptedServer::serve(ProgramRun& program, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  auto take = [&](int wait_ms) {
    auto datagram = peer_.receive(wait_ms);
    if (!datagram) return false;
    received.push_back(*datagram);
    answer(*datagram);
    if (script) script(*datagram, *this);
    return true;
  };
  auto next_tick = std::chrono::steady_clock::now();
  while (program.running() && std::chrono::steady_clock::now() < deadline) {
    take(50);
    // A server can only speak to a client it has heard from.
    if (tick && !received.empty() && std::chrono::steady_clock::now() >= next_tick) {
      tick(*this);
      next_tick = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    }
  }
  // Datagrams sent just before the exit.
  while (received.size() < 10000 && take(0)) {
  }
  const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return program.finish(static_cast<int>(std::max<long>(left_ms.count(), 1000)));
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
