// Session commands: login, acknowledgement, keep-alive, the two lists, the
// header-only follow-ups, status change, single-UIN command and logout.
#include <cstring>

#include "session_state.hpp"
#include "dovetel/packet_layouts.hpp"
#include "log.hpp"
#include "operations.hpp"
#include "packet.hpp"
#include "timers.hpp"

namespace dovetel::detail {

namespace {

// One command, its body written by write_body, sent once.
template <typename WriteBody>
Sent send_simple(SessionState& s, std::uint16_t command, const char* what, Operation operation,
                 WriteBody write_body) {
  if (!room_in_flight(s, command, what)) return refused(errc::in_flight_full);
  std::uint8_t buf[kCommandBufferSize];
  PacketWriter out(buf, sizeof buf);
  const std::uint16_t sequence = take_sequence(s);
  write_header(s, out, command, sequence);
  write_body(out);
  return send_command(s, out, command, sequence, operation);
}

// Header-only packet of one command, sent once.
Sent send_bare(SessionState& s, std::uint16_t command, const char* what, Operation operation) {
  return send_simple(s, command, what, operation, [](PacketWriter&) {});
}

// The contact list, or only its visible entries, as a one-byte count and the
// UINs in list order. A list the count cannot describe is refused.
Sent send_uin_list(SessionState& s, std::uint16_t command, bool visible_only, const char* what,
                   Operation operation) {
  std::size_t count = 0;
  for (const ContactEntry* e = s.contacts.first(); e != nullptr; e = e->next) {
    if (!visible_only || e->visible) ++count;
  }
  if (count > kMaxListEntries) {
    log_format(s, 2, kLogLineSize, "%s refused: %zu entries, at most %zu fit\n", what, count,
               kMaxListEntries);
    return refused(errc::too_many_entries);
  }
  if (!room_in_flight(s, command, what)) return refused(errc::in_flight_full);
  std::uint8_t buf[kCommandBufferSize];
  PacketWriter out(buf, sizeof buf);
  // The header takes its number before the entries are looked at, so an
  // empty visible list uses one up all the same.
  const std::uint16_t sequence = take_sequence(s);
  write_header(s, out, command, sequence);
  if (visible_only && count == 0) return Sent{0, sequence, {}};
  layout::UinList list;
  for (const ContactEntry* e = s.contacts.first(); e != nullptr; e = e->next) {
    if (!visible_only || e->visible) list.uins[list.count++] = e->uin;
  }
  layout::write_uin_list(out, list);
  return send_command(s, out, command, sequence, operation);
}

}  // namespace

Sent login(SessionState& s, StatusCode initial_status, std::uint64_t tag) {
  // The password and its zero byte must fit the command buffer behind the
  // fixed fields; a longer one is refused, never cut.
  if (!s.password) {
    log_text(s, 2, "Login refused: no password set\n");
    return refused(errc::no_password);
  }
  const std::string& password = *s.password;
  if (password.size() > kMaxLoginPassword) {
    log_format(s, 2, kLogLineSize, "Login refused: the password is longer than %zu characters\n",
               kMaxLoginPassword);
    return refused(errc::too_long);
  }
  s.stored_series = StoredSeries{};
  if (!room_in_flight(s, client_cmd::login, "Login")) return refused(errc::in_flight_full);
  s.seen.clear();
  s.logged_in = false;
  // Its reply, and only its reply, may now log the session in.
  s.login_pending = true;
  s.login_replied = false;

  std::uint8_t buf[kCommandBufferSize];
  PacketWriter out(buf, sizeof buf);
  const std::uint16_t sequence = take_sequence(s);
  write_header(s, out, client_cmd::login, sequence);
  // The own port goes out in network order (high byte first), the address
  // first octet first. Both are kept in network order, so their bytes are
  // copied as they lie in memory.
  layout::Login body;
  const auto port = static_cast<std::uint16_t>(s.own_port);
  static_assert(sizeof port == sizeof body.port && sizeof s.own_address == sizeof body.address);
  std::memcpy(body.port, &port, sizeof body.port);
  body.password = password;
  std::memcpy(body.address, &s.own_address, sizeof body.address);
  body.status = initial_status;
  body.next_sequence = take_sequence(s);
  layout::write_login(out, body);
  return send_command(s, out, client_cmd::login, sequence, Operation::login, tag);
}

Sent acknowledge(SessionState& s, std::uint16_t server_sequence) {
  std::uint8_t buf[kClientHeaderSize];
  PacketWriter out(buf, sizeof buf);
  write_header(s, out, client_cmd::ack, server_sequence);
  log_text(s, 4, "Acking\n");
  // Six identical datagrams, handed to the system in one call.
  return outcome(s, send_copies(s, out, kAckCopies), server_sequence, out.size());
}

Sent send_keep_alive(SessionState& s) {
  const Sent first = send_bare(s, client_cmd::keep_alive, "Keep-alive", Operation::other);
  const Sent second = send_bare(s, client_cmd::keep_alive2, "Keep-alive", Operation::other);
  log_text(s, 4, "Send Keep Alive packet to the server\n");
  return first.error ? first : second;
}

Sent confirm_old_messages(SessionState& s) {
  return send_bare(s, client_cmd::ack_old_messages, "Stored-message confirmation",
                   Operation::stored_confirmation);
}

Sent send_login_followup(SessionState& s) {
  return send_bare(s, client_cmd::login_followup, "Login follow-up", Operation::login_followup);
}

Sent send_contact_list(SessionState& s) {
  return send_uin_list(s, client_cmd::contact_list, false, "Contact list", Operation::contact_list);
}

Sent send_visible_list(SessionState& s) {
  return send_uin_list(s, client_cmd::visible_list, true, "Visible list", Operation::visible_list);
}

Sent set_status(SessionState& s, StatusCode status) {
  s.last_status = status;
  return send_simple(s, client_cmd::status_change, "Status change", Operation::status_change,
                     [status](PacketWriter& out) { layout::write_status_change(out, {status}); });
}

Sent send_uin_command(SessionState& s, Uin uin) {
  return send_simple(s, client_cmd::uin_command, "UIN command", Operation::uin_command,
                     [uin](PacketWriter& out) { layout::write_uin_command(out, {uin}); });
}

Sent logout(SessionState& s) {
  // A late reply to a login still awaited must not log the session in again.
  s.login_pending = false;
  std::uint8_t buf[kCommandBufferSize];
  PacketWriter out(buf, sizeof buf);
  const std::uint16_t sequence = take_sequence(s);
  write_header(s, out, client_cmd::logout, sequence);
  layout::write_logout(out);
  return send_command(s, out, client_cmd::logout, sequence, Operation::other);
}

}  // namespace dovetel::detail
