#include "packet.hpp"

#include <cerrno>

#include "dovetel/packet_layouts.hpp"
#include "dovetel/protocol.hpp"
#include "log.hpp"
#include "timers.hpp"
#include "transport.hpp"

namespace dovetel::detail {

std::uint16_t take_sequence(ClientSession& s) { return s.sequence++; }

void write_header(const ClientSession& s, PacketWriter& out, std::uint16_t command,
                  std::uint16_t sequence) {
  layout::write_client_header(out, {kProtocolVersion, command, sequence, s.own_uin});
}

ssize_t send_to_server(ClientSession& s, const PacketWriter& packet) {
  if (!packet.ok()) {
    errno = 0;
    return -1;
  }
  return send_bytes_to_server(s, packet.data(), packet.size());
}

ssize_t send_bytes_to_server(ClientSession& s, const std::uint8_t* data, std::size_t size) {
  errno = 0;
  if (!s.udp_open) return -1;
  const ssize_t sent = send_packet(s, s.udp_socket, data, size);
  if (sent < 0 && peer_is_gone(errno)) report_lost_connection(s);
  return sent;
}

ssize_t send_once(ClientSession& s, const PacketWriter& packet) {
  // errno stays 0 for a packet refused before any write (here, or by the
  // relay), never a stale error from an earlier call.
  errno = 0;
  if (!packet.ok() || !s.udp_open) return -1;
  return send_packet(s, s.udp_socket, packet.data(), packet.size());
}

ssize_t send_copies(ClientSession& s, const PacketWriter& packet, int copies) {
  errno = 0;
  if (!packet.ok() || !s.udp_open || copies <= 0) return -1;
  int error_number = 0;
  const ssize_t last = send_packet_copies(s, packet.data(), packet.size(), copies, error_number);
  if (peer_is_gone(error_number)) {
    report_lost_connection(s);
    errno = error_number;
    return -1;
  }
  errno = error_number;
  return last;
}

std::error_code connection_error(const ClientSession& s) {
  switch (s.connection_end) {
    case ConnectionStatus::lost:
      return make_error_code(errc::connection_lost);
    case ConnectionStatus::ended:
      return make_error_code(errc::ended_by_server);
    default:
      return make_error_code(errc::not_connected);
  }
}

Sent outcome(const ClientSession& s, ssize_t written, std::uint16_t sequence, int error_number) {
  Sent sent{written, sequence, {}};
  if (written >= 0) return sent;
  if (!s.udp_open) {
    sent.error = connection_error(s);
  } else if (error_number != 0) {
    sent.error = std::error_code(error_number, std::system_category());
  } else {
    // Refused before any write: the packet overflowed, or the relay cannot
    // carry it.
    sent.error = make_error_code(errc::too_long);
  }
  return sent;
}

bool room_in_flight(ClientSession& s, std::uint16_t command, const char* what) {
  if (!s.acknowledged_sending || !is_tracked(command) || !s.in_flight.full()) return true;
  log_format(s, 2, kLogLineSize, "%s refused: %zu packets await acknowledgement already\n", what,
             kMaxInFlight);
  return false;
}

Sent send_command(ClientSession& s, const PacketWriter& packet, std::uint16_t command,
                  std::uint16_t sequence, int copies) {
  if (s.acknowledged_sending && is_tracked(command)) {
    const ssize_t written = send_to_server(s, packet);
    const int error_number = errno;
    // A packet that could not go out now (a full send buffer, say) still
    // goes out at its resend, unless the connection is gone or the packet
    // can never be sent; then it is not tracked and the result says why.
    if (written >= 0 || (s.udp_open && error_number != 0)) {
      track(s, packet, command, sequence);
      return Sent{written, sequence, {}};
    }
    return outcome(s, written, sequence, error_number);
  }
  const ssize_t written = copies == 1 ? send_to_server(s, packet) : send_copies(s, packet, copies);
  return outcome(s, written, sequence, errno);
}

}  // namespace dovetel::detail
