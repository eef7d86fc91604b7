// Session commands: login, acknowledgement, keep-alive, the two lists, the
// header-only follow-ups, status change, single-UIN command and logout.
#include <cstring>

#include "dovetel/client.hpp"
#include "dovetel/packet_layouts.hpp"
#include "log.hpp"
#include "operations.hpp"
#include "packet.hpp"
#include "timers.hpp"

namespace dovetel::detail {

namespace {

// One command, its body written by write_body, sent once.
template <typename WriteBody>
Sent send_simple(ClientSession& s, std::uint16_t command, const char* what, WriteBody write_body) {
  if (!room_in_flight(s, command, what)) return refused(errc::in_flight_full);
  std::uint8_t buf[kCommandBufferSize];
  PacketWriter out(buf, sizeof buf);
  const std::uint16_t sequence = take_sequence(s);
  write_header(s, out, command, sequence);
  write_body(out);
  return send_command(s, out, command, sequence);
}

// Header-only packet of one command, sent once.
Sent send_bare(ClientSession& s, std::uint16_t command, const char* what) {
  return send_simple(s, command, what, [](PacketWriter&) {});
}

// The contact list, or only its visible entries, as a one-byte count and the
// UINs in list order. A list the count cannot describe is refused.
Sent send_uin_list(ClientSession& s, std::uint16_t command, bool visible_only, const char* what) {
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
  return send_command(s, out, command, sequence);
}

}  // namespace

Sent login(ClientSession& s, StatusCode initial_status) {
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
  s.stored_series = ClientSession::StoredSeries{};
  if (!room_in_flight(s, client_cmd::login, "Login")) return refused(errc::in_flight_full);
  s.seen_sequences.fill(0);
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
  return send_command(s, out, client_cmd::login, sequence);
}

Sent acknowledge(ClientSession& s, std::uint16_t server_sequence) {
  std::uint8_t buf[kClientHeaderSize];
  PacketWriter out(buf, sizeof buf);
  write_header(s, out, client_cmd::ack, server_sequence);
  log_text(s, 4, "Acking\n");
  // Six identical datagrams, handed to the system in one call.
  const ssize_t written = send_copies(s, out, kAckCopies);
  return outcome(s, written, server_sequence, errno);
}

Sent send_keep_alive(ClientSession& s) {
  const Sent first = send_bare(s, client_cmd::keep_alive, "Keep-alive");
  const Sent second = send_bare(s, client_cmd::keep_alive2, "Keep-alive");
  log_text(s, 4, "Send Keep Alive packet to the server\n");
  return first.error ? first : second;
}

Sent confirm_old_messages(ClientSession& s) {
  return send_bare(s, client_cmd::ack_old_messages, "Stored-message confirmation");
}

Sent send_login_followup(ClientSession& s) {
  return send_bare(s, client_cmd::login_followup, "Login follow-up");
}

Sent send_contact_list(ClientSession& s) {
  return send_uin_list(s, client_cmd::contact_list, false, "Contact list");
}

Sent send_visible_list(ClientSession& s) {
  return send_uin_list(s, client_cmd::visible_list, true, "Visible list");
}

Sent set_status(ClientSession& s, StatusCode status) {
  s.last_status = status;
  return send_simple(s, client_cmd::status_change, "Status change",
                     [status](PacketWriter& out) { layout::write_status_change(out, {status}); });
}

Sent send_uin_command(ClientSession& s, Uin uin) {
  return send_simple(s, client_cmd::uin_command, "UIN command",
                     [uin](PacketWriter& out) { layout::write_uin_command(out, {uin}); });
}

Sent logout(ClientSession& s) {
  // A late reply to a login still awaited must not log the session in again.
  s.login_pending = false;
  std::uint8_t buf[kCommandBufferSize];
  PacketWriter out(buf, sizeof buf);
  const std::uint16_t sequence = take_sequence(s);
  write_header(s, out, client_cmd::logout, sequence);
  layout::write_logout(out);
  return send_command(s, out, client_cmd::logout, sequence);
}

}  // namespace dovetel::detail
