#include "packet.hpp"

#include <cerrno>

#include "dovetel/client.hpp"
#include "dovetel/protocol.hpp"
#include "transport.hpp"

namespace dovetel {

std::uint16_t take_sequence() { return session.sequence++; }

void write_header(PacketWriter& out, std::uint16_t command, std::uint16_t sequence) {
  out.u16(kProtocolVersion).u16(command).u16(sequence).u32(session.own_uin);
}

namespace {

// Errors a connected UDP socket reports after the network answered an
// earlier datagram with "nobody there". Whichever call comes first, read or
// write, takes the error off the socket.
bool peer_is_gone(int error) {
  return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH;
}

}  // namespace

ssize_t send_to_server(const PacketWriter& packet) {
  const ssize_t sent = send_once(packet);
  if (sent < 0 && peer_is_gone(errno)) report_lost_connection();
  return sent;
}

ssize_t send_once(const PacketWriter& packet) {
  // errno stays 0 for a packet refused before any write (here, or by the
  // relay), never a stale error from an earlier call.
  errno = 0;
  if (!packet.ok() || !session.udp_open) return -1;
  return send_packet(session.udp_socket, packet.data(), packet.size());
}

}  // namespace dovetel
