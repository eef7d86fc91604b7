/*
 * Sends client packets on the session's connection and turns the result into a Sent. A caller
 * takes a sequence number, writes the header and body, then passes the packet to send_command,
 * which either tracks it for resending or sends its copies and forgets it. The senders refuse an
 * overflowed packet first and a closed connection next, and both session paths report a vanished
 * peer. outcome() reads the session state after the send, so it must run after that report.
 */
#include "packet.hpp"

#include "dovetel/packet_layouts.hpp"
#include "dovetel/protocol.hpp"
#include "log.hpp"
#include "timers.hpp"
#include "transport.hpp"

namespace dovetel::detail {

// The post-increment returns the old value; the 16-bit counter wraps by itself.
std::uint16_t take_sequence(SessionState& s) { return s.sequence++; }

void write_header(const SessionState& s, PacketWriter& out, std::uint16_t command,
                  std::uint16_t sequence) {
  layout::write_client_header(out, {kProtocolVersion, command, sequence, s.own_uin});
}

std::error_code send_to_server(SessionState& s, const PacketWriter& packet) {
  if (!packet.ok()) return make_error_code(errc::too_long);
  return send_bytes_to_server(s, packet.data(), packet.size());
}

std::error_code send_bytes_to_server(SessionState& s, const std::uint8_t* data, std::size_t size) {
  if (!s.udp_open) return connection_error(s);
  const std::error_code error = send_datagram(s, data, size);
  // The error is still returned after the report, so the caller learns of the failure as well.
  if (peer_is_gone(error)) report_lost_connection(s, error);
  return error;
}

std::error_code send_once(SessionState& s, const std::uint8_t* data, std::size_t size) {
  if (!s.udp_open) return connection_error(s);
  // No peer_is_gone check here: a refused write leaves the session as it was.
  return send_datagram(s, data, size);
}

std::error_code send_copies(SessionState& s, const PacketWriter& packet, int copies) {
  if (!packet.ok()) return make_error_code(errc::too_long);
  if (!s.udp_open) return connection_error(s);
  const std::error_code error = send_datagram_copies(s, packet.data(), packet.size(), copies);
  if (peer_is_gone(error)) report_lost_connection(s, error);
  return error;
}

std::error_code connection_error(const SessionState& s) {
  switch (s.connection_end) {
    case ConnectionStatus::lost:
      return make_error_code(errc::connection_lost);
    case ConnectionStatus::ended:
      return make_error_code(errc::ended_by_server);
    default:
      return make_error_code(errc::not_connected);
  }
}

Sent outcome(const SessionState& s, std::error_code error, std::uint16_t sequence,
             std::size_t size) {
  // The sequence number is kept in a failed result too, since it was used up before the send.
  Sent sent{static_cast<ssize_t>(size), sequence, {}};
  if (!error) return sent;
  sent.written = -1;
  // Tested before the error itself: once the connection is closed, the reason it ended replaces
  // the raw system error.
  if (!s.udp_open) {
    sent.error = connection_error(s);
  } else if (error == std::errc::message_size) {
    // Refused before any write: the relay cannot carry it.
    sent.error = make_error_code(errc::too_long);
  } else {
    sent.error = error;
  }
  return sent;
}

bool room_in_flight(SessionState& s, std::uint16_t command, const char* what) {
  // Commands that would not be tracked take no slot, so a full table does not hold them back.
  if (!s.acknowledged_sending || !is_tracked(command) || !s.in_flight.full()) return true;
  log_format(s, 2, kLogLineSize, "%s refused: %zu packets await acknowledgement already\n", what,
             kMaxInFlight);
  return false;
}

Sent send_command(SessionState& s, const PacketWriter& packet, std::uint16_t command,
                  std::uint16_t sequence, Operation operation, std::uint64_t tag, int copies) {
  // On this path the packet goes out once and copies is ignored, since resending replaces
  // repetition.
  if (s.acknowledged_sending && is_tracked(command)) {
    const std::error_code error = send_to_server(s, packet);
    // A packet that could not go out now (a full send buffer, say) still
    // goes out at its resend, unless the connection is gone or the packet
    // can never be sent; then it is not tracked and the result says why.
    if (!error || (s.udp_open && error != errc::too_long && error != std::errc::message_size)) {
      track(s, packet, command, sequence, operation, tag);
      // A first write that failed but is tracked gives -1 bytes with no error, so callers must
      // test error, not written, to see a refusal.
      return Sent{error ? -1 : static_cast<ssize_t>(packet.size()), sequence, {}};
    }
    return outcome(s, error, sequence, packet.size());
  }
  const std::error_code error =
      copies == 1 ? send_to_server(s, packet) : send_copies(s, packet, copies);
  return outcome(s, error, sequence, packet.size());
}

}  // namespace dovetel::detail
