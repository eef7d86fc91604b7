#include "packet.hpp"

#include "dovetel/client.hpp"
#include "dovetel/protocol.hpp"

namespace dovetel {

std::uint16_t take_sequence() { return session.sequence++; }

void write_header(PacketWriter& out, std::uint16_t command, std::uint16_t sequence) {
  out.u16(kProtocolVersion).u16(command).u16(sequence).u32(session.own_uin);
}

ssize_t send_to_server(const PacketWriter& packet) {
  if (!packet.ok() || !session.udp_open) return -1;
  return send_packet(session.udp_socket, packet.data(), packet.size());
}

}  // namespace dovetel
