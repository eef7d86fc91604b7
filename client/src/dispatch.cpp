// The receiving side: datagrams read one at a time, the duplicate rule and
// the table of server commands.
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "session_state.hpp"
#include "incoming.hpp"
#include "log.hpp"
#include "operations.hpp"
#include "timers.hpp"
#include "transport.hpp"

namespace dovetel::detail {

namespace {

using Action = void (*)(SessionState&, ReceivedPacket&);

void server_ack(SessionState& s, ReceivedPacket& packet) {
  const std::uint16_t sequence = packet_sequence(packet);
  log_text(s, 4, "The server acknowledged the command\n");
  if (s.hooks.on_server_ack) s.hooks.on_server_ack(sequence);
  note_acknowledgement(s, sequence);
}

// The answer to a registration: the new UIN becomes the session's own, and
// the request counts as acknowledged. Logged whenever it comes.
void new_uin(SessionState& s, ReceivedPacket& packet) {
  ByteReader in = packet.reader();
  layout::NewUin reply;
  const bool whole = layout::read_new_uin(in, reply);
  const Uin uin = reply.uin;
  log_format(s, 4, kLogLineSize, "The new uin is %lu\n", static_cast<unsigned long>(uin));
  // A reply too short to hold a UIN is no answer: the request goes out
  // again as for silence, and no UIN of zeros or half a number is taken.
  if (!s.registration_pending || !whole) return;
  note_registered(s, uin);
}

// Whether a login reply may be handled: it names the own UIN, and a login
// awaits it, or it is a copy of the reply acted on (acknowledged again as
// every copy is). Any other is dropped unanswered: its acknowledgement
// would prove this address to the server for a login somebody else sent,
// and acting on it would log the session in where nothing asked for it.
bool login_reply_wanted(SessionState& s, const ReceivedPacket& packet) {
  ByteReader in = packet.reader();
  const layout::LoginReply reply = layout::read_login_reply(in);
  const std::uint16_t sequence = packet_sequence(packet);
  if (reply.uin != s.own_uin) {
    log_format(s, 2, kLogLineSize, "Dropped a login reply for UIN %lu, not ours\n",
               static_cast<unsigned long>(reply.uin));
    return false;
  }
  if (s.login_pending) return true;
  if (s.login_replied && sequence == s.login_reply_sequence && is_seen(s, sequence)) return true;
  log_format(s, 2, kLogLineSize, "Dropped a login reply (seq %04x) that no login awaits\n",
             unsigned{sequence});
  return false;
}

void login_reply(SessionState& s, ReceivedPacket& packet) {
  s.login_pending = false;
  s.login_replied = true;
  s.login_reply_sequence = packet_sequence(packet);
  ByteReader in = packet.reader();
  const layout::LoginReply reply = layout::read_login_reply(in);
  // The address as the server sees it, first octet first: kept byte for
  // byte so that the next login sends the same four bytes.
  const std::uint8_t* address = reply.address;
  static_assert(sizeof reply.address == sizeof s.own_address);
  std::memcpy(&s.own_address, address, sizeof reply.address);
  log_format(s, 4, kLogLineSize, "Login successful, UIN: %lu, IP: %u.%u.%u.%u\n",
             static_cast<unsigned long>(reply.uin), address[0], address[1], address[2], address[3]);
  acknowledge(s, packet_sequence(packet));
  // The stored series comes after this packet; its begin, once it
  // arrives, marks the start more closely.
  if (!s.stored_series.begun) {
    s.stored_series.start_known = true;
    s.stored_series.first = packet_sequence(packet);
  }
  send_login_followup(s);
  send_contact_list(s);
  send_visible_list(s);
  start_keep_alive(s);
  if (s.hooks.on_logged_in) s.hooks.on_logged_in();
}

void search_done(SessionState& s, ReceivedPacket& packet) {
  log_text(s, 4, "Search done\n");
  if (s.hooks.on_search_done) s.hooks.on_search_done();
  acknowledge(s, packet_sequence(packet));
}

// A message the application declined: not acknowledged, and its number
// forgotten, so that the server's next copy is handled as new and the
// application decides again.
void decline(SessionState& s, const ReceivedPacket& packet) {
  const std::uint16_t sequence = packet_sequence(packet);
  unmark_seen(s, sequence);
  log_format(s, 4, kLogLineSize, "Declined the message with seq %04x: not acknowledged\n",
             unsigned{sequence});
}

// Sent while the client was away: the packet carries the date it was stored.
void stored_message(SessionState& s, ReceivedPacket& packet) {
  ByteReader in = packet.reader();
  const layout::StoredMessage m = layout::read_stored_message(in);
  const MessageTime stored_at{m.hour, m.minute, m.day, m.month, m.year};
  if (!decode_message(s, m.type, packet.writable(m.text), m.sender, stored_at, true)) {
    // The series' end is then never confirmed: the server keeps it all.
    s.stored_series.declined = true;
    decline(s, packet);
    return;
  }
  acknowledge(s, packet_sequence(packet));
}

// Delivered while logged in: it carries no time, so it gets the local time
// of its arrival.
void online_message(SessionState& s, ReceivedPacket& packet) {
  ByteReader in = packet.reader();
  const layout::OnlineMessage m = layout::read_online_message(in);
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const MessageTime arrived{
      static_cast<std::uint8_t>(local.tm_hour), static_cast<std::uint8_t>(local.tm_min),
      static_cast<std::uint8_t>(local.tm_mday), static_cast<std::uint8_t>(local.tm_mon + 1),
      static_cast<std::uint16_t>(local.tm_year + 1900)};
  if (!decode_message(s, m.type, packet.writable(m.text), m.sender, arrived, false)) {
    decline(s, packet);
    return;
  }
  acknowledge(s, packet_sequence(packet));
}

// Confirms and reports the end of the stored series once every number from
// its known start to its end has arrived. A series longer than the
// duplicate window cannot be checked and is confirmed as it ends. A series
// with a declined message is never confirmed, so it is reported as it ends.
void finish_stored_series(SessionState& s) {
  StoredSeries& series = s.stored_series;
  if (!series.ended) return;
  if (series.declined) {
    series = StoredSeries{};
    log_text(s, 4, "Stored messages left on the server: one was declined\n");
    if (s.hooks.on_stored_messages_end) s.hooks.on_stored_messages_end();
    return;
  }
  if (series.start_known) {
    const auto span = static_cast<std::uint16_t>(series.last - series.first);
    if (span < kSeenWindow) {
      for (std::uint16_t n = 1; n < span; ++n) {
        if (!is_seen(s, static_cast<std::uint16_t>(series.first + n))) return;
      }
    }
  }
  series = StoredSeries{};
  if (!s.keep_stored_messages) confirm_old_messages(s);
  if (s.hooks.on_stored_messages_end) s.hooks.on_stored_messages_end();
}

void x2(SessionState& s, ReceivedPacket& packet) {
  log_text(s, 4, "Acknowleged SRV_X2 (Done old messages)\n");
  acknowledge(s, packet_sequence(packet));
  s.stored_series.ended = true;
  s.stored_series.last = packet_sequence(packet);
  finish_stored_series(s);
}

// The session is over: the socket is closed like a lost connection's, so
// that a later read returns at once instead of waiting for ever.
void force_disconnect(SessionState& s, ReceivedPacket&) {
  log_text(s, 2, "Server has forced us to disconnect\n");
  end_connection(s, ConnectionStatus::ended, make_error_code(errc::ended_by_server));
  notify_disconnected(s);
}

// Not acknowledged: the server is answered with a new login at once.
void busy(SessionState& s, ReceivedPacket&) {
  log_text(s, 3, "Server is busy, please try again\n");
  login(s, s.last_status);
}

void x1(SessionState& s, ReceivedPacket& packet) {
  log_text(s, 4, "Acknowleged SRV_X1 (Begin messages)\n");
  acknowledge(s, packet_sequence(packet));
  s.stored_series.start_known = true;
  s.stored_series.begun = true;
  s.stored_series.first = packet_sequence(packet);
  if (s.hooks.on_stored_messages_begin) s.hooks.on_stored_messages_begin();
  finish_stored_series(s);
}

void unhandled(SessionState& s, ReceivedPacket& packet) {
  ByteReader in = packet.reader();
  const layout::ServerHeader header = layout::read_server_header(in);
  log_format(s, 3, kLogLineSize, "Unhandled message %04x, Version: %x, Sequence: %04x, Size: %d\n",
             unsigned{header.command}, unsigned{header.version}, unsigned{header.sequence},
             static_cast<int>(packet.size) - static_cast<int>(kServerHeaderSize));
  acknowledge(s, packet_sequence(packet));
}

struct CommandRow {
  std::uint16_t command;
  Action act;  // logs, acknowledges and calls the hooks, each in its order
};

constexpr CommandRow kServerCommands[] = {
    {server_cmd::ack, server_ack},
    {server_cmd::new_uin, new_uin},
    {server_cmd::login_reply, login_reply},
    {server_cmd::user_online, handle_user_online},
    {server_cmd::user_offline, handle_user_offline},
    {server_cmd::user_found, handle_user_found},
    {server_cmd::search_done, search_done},
    {server_cmd::stored_message, stored_message},
    {server_cmd::x2, x2},
    {server_cmd::force_disconnect, force_disconnect},
    {server_cmd::busy, busy},
    {server_cmd::online_message, online_message},
    {server_cmd::info_reply, handle_info_reply},
    {server_cmd::ext_info_reply, handle_ext_info_reply},
    {server_cmd::status_update, handle_user_status},
    {server_cmd::x1, x1},
};

void dispatch_command(SessionState& s, ReceivedPacket& packet, std::uint16_t command) {
  for (const CommandRow& row : kServerCommands) {
    if (row.command == command) {
      row.act(s, packet);
      return;
    }
  }
  unhandled(s, packet);
}

// Handled even when their sequence number was seen before: acknowledgements
// carry the client's own numbers, and the other two end or report something
// the application must hear about every time.
bool always_handled(std::uint16_t command) {
  return command == server_cmd::ack || command == server_cmd::new_uin ||
         command == server_cmd::force_disconnect;
}

// Reads one datagram into packet.
Arrival read_datagram(SessionState& s, ReceivedPacket& packet, bool wait, std::error_code& error) {
  std::size_t size = 0;
  const Arrival arrival =
      receive_datagram(s, packet.bytes.data(), kReceiveBufferSize, size, wait, error);
  if (arrival == Arrival::datagram) {
    packet.size = size;
    std::memset(packet.bytes.data() + packet.size, 0, packet.bytes.size() - packet.size);
  }
  return arrival;
}

}  // namespace

bool is_seen(const SessionState& s, std::uint16_t sequence) { return s.seen.test(sequence); }

void mark_seen(SessionState& s, std::uint16_t sequence) { s.seen.mark(sequence); }

void unmark_seen(SessionState& s, std::uint16_t sequence) { s.seen.forget(sequence); }

void dispatch_packet(SessionState& s, ReceivedPacket& packet) {
  ByteReader in = packet.reader();
  const layout::ServerHeader header = layout::read_server_header(in);
  const std::uint16_t command = header.command;
  const std::uint16_t sequence = header.sequence;
  if (s.registration_only) {
    // The blocking registration's wait: nothing but a whole answer counts,
    // and nothing is acknowledged, marked or logged.
    layout::NewUin reply;
    if (command == server_cmd::new_uin && layout::read_new_uin(in, reply)) {
      note_registered(s, reply.uin);
    }
    return;
  }
  // Before the duplicate rule: a refused reply must not mark its number.
  if (command == server_cmd::login_reply && !login_reply_wanted(s, packet)) return;
  if (is_seen(s, sequence) && !always_handled(command)) {
    log_format(s, 3, kLogLineSize, "Ignored a message cmd %04x, seq %04x\n", unsigned{command},
               unsigned{sequence});
    acknowledge(s, sequence);
    return;
  }
  if (command != server_cmd::ack) mark_seen(s, sequence);
  dispatch_command(s, packet, command);
  // A stored message sent again may be the last one the series waited for.
  if (s.stored_series.ended && command != server_cmd::x2) finish_stored_series(s);
}

void process_incoming(SessionState& s) {
  // A connection already closed is reported like a failed read (once),
  // without touching a descriptor the library no longer owns.
  if (!s.udp_open) {
    report_lost_connection(s, make_error_code(errc::connection_lost));
    return;
  }
  ReceivedPacket packet;
  std::error_code error;
  const Arrival arrival = read_datagram(s, packet, true, error);
  if (arrival == Arrival::dropped || arrival == Arrival::nothing) return;
  if (arrival == Arrival::failed || packet.size == 0) {
    report_lost_connection(s, error);
    return;
  }
  dispatch_packet(s, packet);
}

void poll_incoming(SessionState& s) {
  if (!s.udp_open) return;
  if (s.transport) {
    process_waiting(s, 1);
    return;
  }
  // poll rather than select: a descriptor number above FD_SETSIZE must not
  // write past an fd_set.
  pollfd ready{s.udp_socket, POLLIN, 0};
  if (poll(&ready, 1, 0) == 1 && (ready.revents & (POLLIN | POLLERR)) != 0) process_incoming(s);
}

void process_waiting(SessionState& s, int limit) {
  ReceivedPacket packet;
  for (int i = 0; i < limit && s.udp_open; ++i) {
    std::error_code error;
    const Arrival arrival = read_datagram(s, packet, false, error);
    if (arrival == Arrival::nothing) return;
    if (arrival == Arrival::dropped) continue;
    if (arrival == Arrival::failed) {
      // Before a session a refusal is no answer: the registration's wait
      // goes on.
      if (s.registration_only) continue;
      report_lost_connection(s, error);
      return;
    }
    if (packet.size == 0) {
      // An empty datagram carries no header: nothing to acknowledge.
      log_text(s, 2, "Dropped an empty datagram\n");
      continue;
    }
    dispatch_packet(s, packet);
  }
}

}  // namespace dovetel::detail
