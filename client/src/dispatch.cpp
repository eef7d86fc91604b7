// The receiving side: one datagram per call of process_incoming, the
// duplicate rule and the table of server commands.
#include <poll.h>

#include <cstring>
#include <ctime>

#include "dovetel/client.hpp"
#include "incoming.hpp"
#include "log.hpp"
#include "transport.hpp"

namespace dovetel {

namespace {

using Action = void (*)(ReceivedPacket&);

void server_ack(ReceivedPacket& packet) {
  log_text(4, "The server acknowledged the command\n");
  if (session.hooks.on_server_ack) session.hooks.on_server_ack(packet_sequence(packet));
}

// Only logged here; registration reads this reply itself.
void new_uin(ReceivedPacket& packet) {
  log_format(4, kLogLineSize, "The new uin is %lu\n",
             static_cast<unsigned long>(packet.reader().u32_at(8)));
}

void login_reply(ReceivedPacket& packet) {
  const ByteReader in = packet.reader();
  // The address as the server sees it, first octet first: kept byte for
  // byte so that the next login sends the same four bytes.
  const std::uint8_t address[4] = {in.u8_at(10), in.u8_at(11), in.u8_at(12), in.u8_at(13)};
  std::memcpy(&session.own_address, address, sizeof address);
  log_format(4, kLogLineSize, "Login successful, UIN: %lu, IP: %u.%u.%u.%u\n",
             static_cast<unsigned long>(in.u32_at(6)), address[0], address[1], address[2],
             address[3]);
  acknowledge(packet_sequence(packet));
  send_login_followup();
  send_contact_list();
  send_visible_list();
  if (session.hooks.on_logged_in) session.hooks.on_logged_in();
}

void search_done(ReceivedPacket& packet) {
  log_text(4, "Search done\n");
  if (session.hooks.on_search_done) session.hooks.on_search_done();
  acknowledge(packet_sequence(packet));
}

// Sent while the client was away: the packet carries the date it was stored.
void stored_message(ReceivedPacket& packet) {
  const ByteReader in = packet.reader();
  decode_message(in.u16_at(16), in.u16_at(18), packet.text_at(20), in.u32_at(6), in.u8_at(14),
                 in.u8_at(15), in.u8_at(13), in.u8_at(12), in.u16_at(10));
  acknowledge(packet_sequence(packet));
}

// Delivered while logged in: it carries no time, so it gets the local time
// of its arrival.
void online_message(ReceivedPacket& packet) {
  const ByteReader in = packet.reader();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  decode_message(in.u16_at(10), in.u16_at(12), packet.text_at(14), in.u32_at(6),
                 static_cast<std::uint8_t>(local.tm_hour), static_cast<std::uint8_t>(local.tm_min),
                 static_cast<std::uint8_t>(local.tm_mday),
                 static_cast<std::uint8_t>(local.tm_mon + 1),
                 static_cast<std::uint16_t>(local.tm_year + 1900));
  acknowledge(packet_sequence(packet));
}

void x2(ReceivedPacket& packet) {
  log_text(4, "Acknowleged SRV_X2 (Done old messages)\n");
  acknowledge(packet_sequence(packet));
  confirm_old_messages();
}

// The socket stays open; the application decides what to do.
void force_disconnect(ReceivedPacket&) {
  log_text(2, "Server has forced us to disconnect\n");
  if (session.hooks.on_disconnected) session.hooks.on_disconnected();
}

// Not acknowledged: the server is answered with a new login at once.
void busy(ReceivedPacket&) {
  log_text(3, "Server is busy, please try again\n");
  login(session.last_status);
}

void x1(ReceivedPacket& packet) {
  log_text(4, "Acknowleged SRV_X1 (Begin messages)\n");
  acknowledge(packet_sequence(packet));
}

void unhandled(ReceivedPacket& packet) {
  const ByteReader in = packet.reader();
  log_format(3, kLogLineSize, "Unhandled message %04x, Version: %x, Sequence: %04x, Size: %d\n",
             unsigned{in.u16_at(2)}, unsigned{in.u16_at(0)}, unsigned{in.u16_at(4)},
             static_cast<int>(packet.size) - static_cast<int>(kServerHeaderSize));
  acknowledge(packet_sequence(packet));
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

// Handled even when their sequence number was seen before: acknowledgements
// carry the client's own numbers, and the other two end or report something
// the application must hear about every time.
bool always_handled(std::uint16_t command) {
  return command == server_cmd::ack || command == server_cmd::new_uin ||
         command == server_cmd::force_disconnect;
}

}  // namespace

int is_seen(std::uint16_t sequence) {
  return (session.seen_sequences[sequence / 8] >> (sequence % 8)) & 1;
}

void mark_seen(std::uint16_t sequence) {
  session.seen_sequences[sequence / 8] |= static_cast<std::uint8_t>(1u << (sequence % 8));
}

void dispatch_packet(ReceivedPacket& packet) {
  const ByteReader in = packet.reader();
  const std::uint16_t command = in.u16_at(2);
  const std::uint16_t sequence = in.u16_at(4);
  if (is_seen(sequence) && !always_handled(command)) {
    log_format(3, kLogLineSize, "Ignored a message cmd %04x, seq %04x\n", unsigned{command},
               unsigned{sequence});
    acknowledge(sequence);
    return;
  }
  if (command != server_cmd::ack) mark_seen(sequence);
  for (const CommandRow& row : kServerCommands) {
    if (row.command == command) {
      row.act(packet);
      return;
    }
  }
  unhandled(packet);
}

void process_incoming() {
  ReceivedPacket packet;
  // A connection already closed is reported like a failed read, without
  // touching a descriptor the library no longer owns.
  const ssize_t n =
      session.udp_open ? receive_packet(session.udp_socket, packet.bytes.data(), kReceiveBufferSize)
                       : -1;
  if (n == kReceiveDropped) return;
  if (n <= 0) {
    report_lost_connection();
    return;
  }
  packet.size = static_cast<std::size_t>(n);
  std::memset(packet.bytes.data() + packet.size, 0, packet.bytes.size() - packet.size);
  dispatch_packet(packet);
}

void poll_incoming() {
  if (!session.udp_open) return;
  // poll rather than select: a descriptor number above FD_SETSIZE must not
  // write past an fd_set.
  pollfd ready{session.udp_socket, POLLIN, 0};
  if (poll(&ready, 1, 0) == 1 && (ready.revents & (POLLIN | POLLERR)) != 0) process_incoming();
}

}  // namespace dovetel
