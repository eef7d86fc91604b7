#include "load_client.hpp"

#include "dovetel/protocol.hpp"

namespace dovetel::bench {

namespace {

// A registration: version, command, sequence, a fixed 2 and the password's
// length, its characters without a zero byte, two fixed numbers.
constexpr std::uint16_t kRegistrationFixed1 = 2;
constexpr std::uint32_t kRegistrationFixed2 = 114;
constexpr std::uint32_t kRegistrationFixed3 = 0;

}  // namespace

PacketWriter& LoadClient::header(PacketWriter& out, std::uint16_t command, std::uint16_t sequence,
                                 Uin uin) const {
  return out.u16(kProtocolVersion).u16(command).u16(sequence).u32(uin);
}

std::uint16_t LoadClient::login(Outbox& out, std::string_view password, std::uint32_t status) {
  const std::uint16_t sequence = take_sequence();
  take_sequence();  // named inside the login
  write_login(out, uin_, password, sequence, status);
  return sequence;
}

void LoadClient::login_again(Outbox& out, std::string_view password, std::uint16_t sequence,
                             std::uint32_t status) {
  write_login(out, uin_, password, sequence, status);
}

std::uint16_t LoadClient::login_for(Outbox& out, Uin uin, std::string_view password) {
  const std::uint16_t sequence = take_sequence();
  take_sequence();
  write_login(out, uin, password, sequence, 0);
  return sequence;
}

void LoadClient::write_login(Outbox& out, Uin uin, std::string_view password,
                             std::uint16_t sequence, std::uint32_t status) const {
  PacketWriter packet = out.start();
  header(packet, client_cmd::login, sequence, uin);
  // The own port high byte first, two zero bytes, the password as a text,
  // the fixed numbers around the own address and the status, and the next
  // sequence number, which the login uses up as well.
  const std::uint16_t port = socket_.local_port();
  packet.u8(static_cast<std::uint8_t>(port >> 8)).u8(static_cast<std::uint8_t>(port)).u16(0);
  packet.text(password.data(), password.size());
  // The own address, first octet first.
  const std::uint32_t address = socket_.local_address();
  packet.u32(kLoginFixed1);
  packet.u8(static_cast<std::uint8_t>(address >> 24)).u8(static_cast<std::uint8_t>(address >> 16));
  packet.u8(static_cast<std::uint8_t>(address >> 8)).u8(static_cast<std::uint8_t>(address));
  packet.u8(kLoginFixed2);
  packet.u32(status).u32(kLoginFixed3).u16(static_cast<std::uint16_t>(sequence + 1));
  packet.u32(0).u32(kLoginFixed4);
  out.finish(packet);
}

std::uint16_t LoadClient::message(Outbox& out, Uin recipient, std::string_view text) {
  PacketWriter packet = out.start();
  const std::uint16_t sequence = take_sequence();
  header(packet, client_cmd::send_message, sequence);
  packet.u32(recipient).u16(message_type::text).text(text.data(), text.size());
  out.finish(packet);
  return sequence;
}

std::uint16_t LoadClient::bare(Outbox& out, std::uint16_t command) {
  PacketWriter packet = out.start();
  const std::uint16_t sequence = take_sequence();
  header(packet, command, sequence);
  out.finish(packet);
  return sequence;
}

std::uint16_t LoadClient::registration(Outbox& out, std::string_view password) {
  PacketWriter packet = out.start();
  const std::uint16_t sequence = take_sequence();
  // Unlike every other client packet, this one carries no UIN.
  packet.u16(kProtocolVersion).u16(client_cmd::register_user).u16(sequence);
  packet.u16(kRegistrationFixed1).u16(static_cast<std::uint16_t>(password.size()));
  packet.bytes(password.data(), password.size());
  packet.u32(kRegistrationFixed2).u32(kRegistrationFixed3);
  out.finish(packet);
  return sequence;
}

void LoadClient::acknowledge(Outbox& out, std::uint16_t server_sequence) {
  PacketWriter packet = out.start();
  header(packet, client_cmd::ack, server_sequence);
  out.finish(packet);
}

std::uint32_t loopback_address_for(Uin uin) {
  constexpr std::uint32_t kSpan = 254;
  const std::uint32_t a = 1 + uin / (kSpan * kSpan) % kSpan;
  const std::uint32_t b = 1 + uin / kSpan % kSpan;
  const std::uint32_t c = 1 + uin % kSpan;
  return (127u << 24) | (a << 16) | (b << 8) | c;
}

bool needs_acknowledgement(std::uint16_t server_command) {
  return server_command != server_cmd::ack && server_command != server_cmd::force_disconnect &&
         server_command != server_cmd::new_uin;
}

}  // namespace dovetel::bench
