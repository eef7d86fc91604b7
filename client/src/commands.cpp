// Session commands: login, acknowledgement, keep-alive, the two lists, the
// header-only follow-ups, status change, single-UIN command and logout.
#include "dovetel/client.hpp"
#include "log.hpp"
#include "packet.hpp"

namespace dovetel {

namespace {

// Header-only packet of one command, sent once.
ssize_t send_bare(std::uint16_t command) {
  std::uint8_t buf[kCommandBufferSize];
  PacketWriter out(buf, sizeof buf);
  write_header(out, command, take_sequence());
  return send_to_server(out);
}

ssize_t send_u32_command(std::uint16_t command, std::uint32_t value) {
  std::uint8_t buf[kCommandBufferSize];
  PacketWriter out(buf, sizeof buf);
  write_header(out, command, take_sequence());
  out.u32(value);
  return send_to_server(out);
}

// The contact list, or only its visible entries, as a one-byte count and the
// UINs in list order. A list the count cannot describe is refused.
ssize_t send_uin_list(std::uint16_t command, bool visible_only, const char* what) {
  std::size_t count = 0;
  for (const ContactEntry* e = first_contact(); e != nullptr; e = e->next) {
    if (!visible_only || e->visible) ++count;
  }
  if (count > kMaxListEntries) {
    log_format(2, kLogLineSize, "%s refused: %zu entries, at most %zu fit\n", what, count,
               kMaxListEntries);
    return -1;
  }
  std::uint8_t buf[kCommandBufferSize];
  PacketWriter out(buf, sizeof buf);
  // The header takes its number before the entries are looked at, so an
  // empty visible list uses one up all the same.
  write_header(out, command, take_sequence());
  if (visible_only && count == 0) return 0;
  out.u8(static_cast<std::uint8_t>(count));
  for (const ContactEntry* e = first_contact(); e != nullptr; e = e->next) {
    if (!visible_only || e->visible) out.u32(e->uin);
  }
  return send_to_server(out);
}

}  // namespace

ssize_t login(StatusCode initial_status) {
  // The password and its zero byte must fit the command buffer behind the
  // fixed fields; a longer one is refused, never cut.
  if (!session.password) {
    log_text(2, "Login refused: no password set\n");
    return -1;
  }
  const std::string& password = *session.password;
  if (password.size() > kMaxLoginPassword) {
    log_format(2, kLogLineSize, "Login refused: the password is longer than %zu characters\n",
               kMaxLoginPassword);
    return -1;
  }
  session.seen_sequences.fill(0);

  std::uint8_t buf[kCommandBufferSize];
  PacketWriter out(buf, sizeof buf);
  write_header(out, client_cmd::login, take_sequence());
  // The own port goes out in network order (high byte first), then two
  // zero bytes; the address first octet first. Both are kept in network
  // order, so their bytes are copied as they lie in memory.
  const auto port = static_cast<std::uint16_t>(session.own_port);
  out.bytes(&port, 2).u16(0);
  out.text(password.data(), password.size());
  out.u32(kLoginFixed1);
  out.bytes(&session.own_address, 4);
  out.u8(kLoginFixed2);
  out.u32(initial_status);
  out.u32(kLoginFixed3);
  out.u16(take_sequence());
  out.u32(0);
  out.u32(kLoginFixed4);
  return send_to_server(out);
}

ssize_t acknowledge(std::uint16_t server_sequence) {
  std::uint8_t buf[kClientHeaderSize];
  PacketWriter out(buf, sizeof buf);
  write_header(out, client_cmd::ack, server_sequence);
  log_text(4, "Acking\n");
  ssize_t result = -1;
  for (int i = 0; i < kAckCopies; ++i) result = send_to_server(out);
  return result;
}

void send_keep_alive() {
  send_bare(client_cmd::keep_alive);
  send_bare(client_cmd::keep_alive2);
  log_text(4, "Send Keep Alive packet to the server\n");
}

ssize_t confirm_old_messages() { return send_bare(client_cmd::ack_old_messages); }

ssize_t send_login_followup() { return send_bare(client_cmd::login_followup); }

ssize_t send_contact_list() {
  return send_uin_list(client_cmd::contact_list, false, "Contact list");
}

ssize_t send_visible_list() {
  return send_uin_list(client_cmd::visible_list, true, "Visible list");
}

ssize_t set_status(StatusCode status) {
  session.last_status = status;
  return send_u32_command(client_cmd::status_change, status);
}

ssize_t send_uin_command(Uin uin) { return send_u32_command(client_cmd::uin_command, uin); }

ssize_t logout() {
  std::uint8_t buf[kCommandBufferSize];
  PacketWriter out(buf, sizeof buf);
  write_header(out, client_cmd::logout, take_sequence());
  out.text(kLogoutText, sizeof kLogoutText - 1);
  out.bytes(kLogoutTrailer, sizeof kLogoutTrailer);
  return send_to_server(out);
}

}  // namespace dovetel
