// What the server does with each client packet: the command table and the
// handlers, login and registration first.
#include <sys/random.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>

#include "dovetel/protocol.hpp"
#include "server.hpp"

namespace dovetel::server {

namespace {

// Client packets start with version, command, sequence and the sender's UIN.
constexpr std::size_t kClientBody = kClientHeaderSize;

// A session's first server sequence number: random, so that an address
// that does not receive the login reply cannot acknowledge it.
std::uint16_t random_sequence() {
  std::uint16_t n = 0;
  if (getrandom(&n, sizeof n, 0) != static_cast<ssize_t>(sizeof n)) {
    throw std::runtime_error("no random number for a session");
  }
  return n;
}

}  // namespace

const Server::CommandRow Server::kCommands[] = {
    {client_cmd::contact_list, "contact list", &Server::contact_list},
    {client_cmd::search_uin, "search by UIN", &Server::search_uin},
    {client_cmd::search_user, "search by names", &Server::search_names},
    {client_cmd::keep_alive, "keep-alive", nullptr},
    {client_cmd::logout, "logout", &Server::logout},
    {client_cmd::ack_old_messages, "stored messages confirmed", &Server::confirm_stored},
    {client_cmd::login_followup, "login follow-up", nullptr},
    {client_cmd::info_request, "info request", &Server::info_request},
    {client_cmd::ext_info_request, "extended info request", &Server::ext_info_request},
    {client_cmd::status_change, "status change", &Server::status_change},
    {client_cmd::update_info, "own details", &Server::update_info},
    {client_cmd::keep_alive2, "keep-alive", nullptr},
    {client_cmd::uin_command, "UIN command", nullptr},
    {client_cmd::visible_list, "visible list", nullptr},
    {client_cmd::send_message, "message", &Server::message},
};

void Server::receive(const Endpoint& from, const std::uint8_t* data, std::size_t size,
                     Clock::time_point now) {
  now_ = now;
  if (size < kClientHeaderSize) {
    log_.debug("dropped a datagram of %zu bytes from %s", size, from.text().c_str());
    return;
  }
  ByteReader in(data, size);
  const std::uint16_t command = in.u16_at(2);
  const std::uint16_t sequence = in.u16_at(4);
  const Uin uin = in.u32_at(6);
  Peer* peer = find_peer(from);
  // What an address may be sent before it is proven grows with what came
  // from it.
  if (peer != nullptr && !peer->proven) peer->bytes_in += size;

  if (command == client_cmd::ack) {
    if (peer != nullptr) acknowledgement(*peer, sequence);
    return;
  }
  if (command == client_cmd::login) return login(from, sequence, in);
  if (command == client_cmd::register_user) return registration(from, sequence, in);

  // Everything else comes from a logged-in client, from the address it
  // logged in from, under its own UIN. An address with no session at all is
  // told to log in again; a packet naming another UIN than the session at
  // its address is a forgery or a mistake, and the session is left alone.
  if (peer == nullptr || !peer->logged_in) {
    log_.debug("packet %u from %s claiming UIN %u, which is not logged in there; disconnecting",
               unsigned{command}, from.text().c_str(), uin);
    send_unsequenced(from, server_cmd::force_disconnect, PacketWriter(nullptr, 0));
    return;
  }
  if (peer->uin != uin) {
    log_.debug("packet %u from %s claiming UIN %u, but %u is logged in there; dropped",
               unsigned{command}, from.text().c_str(), uin, peer->uin);
    return;
  }
  peer->last_heard = now_;
  if (peer->seen.seen(sequence)) {
    log_.debug("copy of packet %u (command %u) from %u", unsigned{sequence}, unsigned{command},
               uin);
    // A copy of a message still waiting for its commit is acknowledged with
    // it, not before.
    if (commit_pending(from, sequence)) {
      acks_after_commit_.push_back(AckAfterCommit{from, uin, sequence});
    } else {
      acknowledge(*peer, sequence);
    }
    return;
  }
  peer->seen.mark(sequence);
  // A message is acknowledged by its handler: at once when it is relayed,
  // after the commit when it is stored, never when it is refused.
  if (command != client_cmd::send_message) acknowledge(*peer, sequence);
  for (const CommandRow& row : kCommands) {
    if (row.command != command) continue;
    log_.debug("%s from %u", row.name, uin);
    if (row.handle != nullptr) {
      Request request{*peer, in, sequence};
      (this->*row.handle)(request);
    }
    return;
  }
  log_.event("unknown command %u from %u", unsigned{command}, uin);
}

void Server::login(const Endpoint& from, std::uint16_t sequence, ByteReader in) {
  Peer* peer = find_peer(from);
  const auto now = now_;
  if (peer != nullptr && peer->logged_in && peer->login_sequence == sequence &&
      now - peer->login_time < kLoginCopyWindow) {
    acknowledge(*peer, sequence);
    log_.debug("copy of the login of %u", peer->uin);
    return;
  }
  const Uin uin = in.u32_at(6);
  // Port (high byte first), two zero bytes, the password, a fixed number,
  // the address the client believes it has, a fixed byte, the status.
  in.seek(kClientBody + 4);
  const char* password = in.text();
  in.u32();
  std::uint8_t real_address[4];
  for (auto& b : real_address) b = in.u8();
  in.u8();
  const std::uint32_t status = in.u32();
  send_ack(from, sequence);

  if (password == nullptr || !store_.check_password(uin, password)) {
    log_.event("login of %u from %s refused: %s", uin, from.text().c_str(),
               password == nullptr ? "malformed login packet" : "unknown UIN or wrong password");
    // A session at this address stays: one forged login must not end it.
    // Only an address without one is told so.
    if (peer == nullptr) {
      send_unsequenced(from, server_cmd::force_disconnect, PacketWriter(nullptr, 0));
    }
    return;
  }
  // A new login from an address, its password right, ends whatever session
  // the address had. A session of the same user elsewhere ends once this
  // address is proven.
  if (peer != nullptr) end_session(*peer, true);

  auto fresh = std::make_unique<Peer>();
  Peer& p = *fresh;
  p.endpoint = from;
  p.uin = uin;
  p.logged_in = true;
  p.status = status;
  p.client_port[0] = in.u8_at(kClientBody);
  p.client_port[1] = in.u8_at(kClientBody + 1);
  std::memcpy(p.real_address, real_address, sizeof real_address);
  p.last_heard = now;
  p.login_time = now;
  p.login_sequence = sequence;
  p.seen.mark(sequence);
  p.bytes_in = in.size();
  p.bytes_out = kServerHeaderSize;  // the acknowledgement above
  p.next_sequence = predictable_sequences_ ? 1 : random_sequence();
  p.oldest_unacked = p.next_sequence;
  p.login_reply_sequence = p.next_sequence;
  peers_[from.key()] = std::move(fresh);
  log_.debug("password of %u from %s is right; waiting for the login reply's acknowledgement",
             uin, from.text().c_str());

  // The login reply goes out at once; everything else waits until the
  // address acknowledges it.
  std::uint8_t body[8];
  PacketWriter reply(body, sizeof body);
  reply.u32(uin).bytes(&from.ip, 4);  // the address as seen here, first octet first
  const PacketRef ref = packets_.take();
  OutgoingPacket& packet = packets_[ref];
  packet.bytes.resize(kServerHeaderSize + reply.size());
  PacketWriter out(packet.bytes.data(), packet.bytes.size());
  out.u16(kProtocolVersion).u16(server_cmd::login_reply).u16(0).bytes(reply.data(), reply.size());
  packet.command = server_cmd::login_reply;
  send_now(p, ref);
}

void Server::registration(const Endpoint& from, std::uint16_t sequence, ByteReader in) {
  // Parsed before anything is answered, so that a malformed or forged
  // request draws nothing back. Version, command, sequence, a fixed 2, the
  // password's length and its characters without a zero byte.
  const std::size_t length = in.u16_at(8);
  if (length == 0 || kClientBody + length > in.size()) {
    log_.event("registration from %s refused: malformed request", from.text().c_str());
    return;
  }
  std::string password(length, '\0');
  for (std::size_t i = 0; i < length; ++i)
    password[i] = static_cast<char>(in.u8_at(kClientBody + i));
  // The login carries the password as a zero-terminated text.
  if (password.find('\0') != std::string::npos) {
    log_.event("registration from %s refused: the password holds a zero byte", from.text().c_str());
    return;
  }
  send_ack(from, sequence);
  if (!allow_registration_) {
    log_.event("registration from %s refused: not enabled", from.text().c_str());
    return;
  }
  std::uint8_t body[8];
  PacketWriter reply(body, sizeof body);
  auto known = registrations_.find(from.key());
  if (known != registrations_.end()) {
    log_.debug("repeated registration from %s: %u again", from.text().c_str(), known->second.uin);
    reply.u16(0).u32(known->second.uin);
    send_unsequenced(from, server_cmd::new_uin, reply);
    return;
  }
  Uin uin = 0;
  try {
    uin = store_.add_account(Account{}, password);
  } catch (const std::exception& e) {
    log_.failure("registration from %s failed: %s", from.text().c_str(), e.what());
    return;
  }
  registrations_[from.key()] = Registration{uin, now_};
  log_.event("registered %u for %s", uin, from.text().c_str());
  reply.u16(0).u32(uin);
  send_unsequenced(from, server_cmd::new_uin, reply);
}

// A count byte and that many UINs; the users online among them are
// reported at once.
void Server::contact_list(Request& r) {
  const std::size_t count = r.in.u8_at(kClientBody);
  if (kClientBody + 1 + 4 * count > r.in.size()) {
    log_.event("contact list from %u refused: it holds fewer UINs than it counts", r.peer.uin);
    return;
  }
  r.peer.contacts.clear();
  for (std::size_t i = 0; i < count; ++i) {
    r.peer.contacts.push_back(r.in.u32_at(kClientBody + 1 + 4 * i));
  }
  for (Uin contact : r.peer.contacts) {
    if (Peer* other = online_peer(contact); other != nullptr && other != &r.peer) {
      send_user_online(r.peer, *other);
    }
  }
}

void Server::status_change(Request& r) {
  r.peer.status = r.in.u32_at(kClientBody);
  log_.event("%u changed status to %08x", r.peer.uin, r.peer.status);
  // A session not yet announced is announced with its status later.
  if (r.peer.proven) notify_watchers(r.peer, server_cmd::status_update);
}

// Recipient, type, length and the text; delivered at once to a recipient
// online, stored otherwise. Acknowledged here: at once when relayed or
// dropped, after the commit when stored, not at all when the recipient's
// mailbox is full.
void Server::message(Request& r) {
  const Uin recipient = r.in.u32_at(kClientBody);
  const std::uint16_t type = r.in.u16_at(kClientBody + 4);
  // The text ends at its zero byte, at the latest at the datagram's end.
  const std::size_t start = kMessageHeaderSize < r.in.size() ? kMessageHeaderSize : r.in.size();
  std::size_t length = 0;
  while (start + length < r.in.size() && r.in.u8_at(start + length) != 0) ++length;
  const char* text = reinterpret_cast<const char*>(r.in.data()) + start;
  if (length > kMaxRelayedText) {
    log_.event("message from %u to %u refused: %zu characters, at most %zu fit", r.peer.uin,
               recipient, length, kMaxRelayedText);
    acknowledge(r.peer, r.sequence);
    return;
  }
  if (!store_.find_account(recipient)) {
    log_.event("message from %u to unknown UIN %u dropped", r.peer.uin, recipient);
    acknowledge(r.peer, r.sequence);
    return;
  }
  if (Peer* to = online_peer(recipient); to != nullptr && to->queued < kMaxQueued) {
    std::uint8_t body[kMaxServerPacket];
    PacketWriter online(body, sizeof body);
    online.u32(r.peer.uin).u16(type).text(text, length);
    send_sequenced(*to, server_cmd::online_message, online, true);
    acknowledge(r.peer, r.sequence);
    log_.event("message from %u to %u delivered online", r.peer.uin, recipient);
  } else {
    const std::size_t held = store_.mailbox_size(recipient) + waiting_for(recipient);
    if (held >= mailbox_quota_) {
      log_.event("message from %u to %u refused: the mailbox holds %zu messages, the most it may",
                 r.peer.uin, recipient, held);
      r.peer.seen.forget(r.sequence);
      return;
    }
    store_later(recipient, r.peer.uin, type, text, length, &r.peer, r.sequence);
    log_.event("message from %u to %u stored", r.peer.uin, recipient);
  }
  log_.debug("text of type %u: %.*s", unsigned{type}, static_cast<int>(length), text);
}

void Server::logout(Request& r) {
  log_.event("%u logged out from %s", r.peer.uin, r.peer.endpoint.text().c_str());
  end_session(r.peer, true);
}

// The client has all the stored messages of this login: only those are
// deleted, not any stored since. A confirmation before the series was sent
// whole is too early and changes nothing.
void Server::confirm_stored(Request& r) {
  if (r.peer.series != Peer::StoredSeries::sent) {
    log_.debug("%u confirmed stored messages before they were all sent; ignored", r.peer.uin);
    return;
  }
  if (r.peer.delivered_count == 0) return;
  store_.delete_messages_through(r.peer.uin, r.peer.delivered_through);
  const std::size_t count = r.peer.delivered_count;
  log_.event("%u confirmed %zu stored message%s", r.peer.uin, count, count == 1 ? "" : "s");
  r.peer.delivered_count = 0;
}

void Server::info_request(Request& r) {
  const std::uint16_t request = r.in.u16_at(kClientBody);
  const Uin uin = r.in.u32_at(kClientBody + 2);
  if (auto account = store_.find_account(uin)) {
    send_user_info(r.peer, server_cmd::info_reply, request, *account);
  } else {
    log_.event("info request from %u for unknown UIN %u", r.peer.uin, uin);
  }
}

void Server::ext_info_request(Request& r) {
  const std::uint16_t request = r.in.u16_at(kClientBody);
  const Uin uin = r.in.u32_at(kClientBody + 2);
  auto account = store_.find_account(uin);
  if (!account) {
    log_.event("extended info request from %u for unknown UIN %u", r.peer.uin, uin);
    return;
  }
  const Account& a = *account;
  std::uint8_t body[kMaxServerPacket];
  PacketWriter reply(body, sizeof body);
  reply.u16(request).u32(a.uin);
  reply.text(a.ext_texts[0].data(), a.ext_texts[0].size());
  reply.u16(a.ext_number1).u8(static_cast<std::uint8_t>(a.ext_flag1));
  reply.text(a.ext_texts[1].data(), a.ext_texts[1].size());
  reply.u16(a.ext_number2).u8(static_cast<std::uint8_t>(a.ext_flag2));
  for (std::size_t i = 2; i < 5; ++i) reply.text(a.ext_texts[i].data(), a.ext_texts[i].size());
  send_sequenced(r.peer, server_cmd::ext_info_reply, reply);
}

void Server::search_uin(Request& r) {
  const std::uint16_t request = r.in.u16_at(kClientBody);
  if (auto account = store_.find_account(r.in.u32_at(kClientBody + 2))) {
    send_user_info(r.peer, server_cmd::user_found, request, *account);
  }
  send_sequenced(r.peer, server_cmd::search_done, PacketWriter(nullptr, 0));
}

void Server::search_names(Request& r) {
  const std::uint16_t request = r.in.u16_at(kClientBody);
  r.in.seek(kClientBody + 2);
  const char* nick = r.in.text();
  const char* first_name = r.in.text();
  const char* last_name = r.in.text();
  const char* email = r.in.text();
  if (!r.in.bad()) {
    for (const Account& a : store_.search(nick, first_name, last_name, email, kMaxSearchResults)) {
      send_user_info(r.peer, server_cmd::user_found, request, a);
    }
  } else {
    log_.event("search from %u refused: malformed request", r.peer.uin);
  }
  send_sequenced(r.peer, server_cmd::search_done, PacketWriter(nullptr, 0));
}

void Server::update_info(Request& r) {
  r.in.seek(kClientBody + 2);
  const char* nick = r.in.text();
  const char* first_name = r.in.text();
  const char* last_name = r.in.text();
  const char* email = r.in.text();
  const auto auth = static_cast<std::int8_t>(r.in.u8());
  if (r.in.bad()) {
    log_.event("new details from %u refused: malformed request", r.peer.uin);
    return;
  }
  store_.update_basic_info(r.peer.uin, nick, first_name, last_name, email, auth);
  log_.event("%u updated their details", r.peer.uin);
}

// UIN, address, port and the address the client named, each first byte
// most significant; a byte nobody reads; the status.
void Server::send_user_online(Peer& to, const Peer& subject) {
  std::uint8_t body[32];
  PacketWriter online(body, sizeof body);
  online.u32(subject.uin).bytes(&subject.endpoint.ip, 4);
  online.u16(0).bytes(subject.client_port, 2);
  online.bytes(subject.real_address, 4).u8(0).u32(subject.status);
  send_sequenced(to, server_cmd::user_online, online);
}

// Tells every user who lists subject that it came online, went offline or
// changed status.
void Server::notify_watchers(const Peer& subject, std::uint16_t command) {
  // Every logged-in client, proven or not: a client not yet proven gets
  // its notices once it is.
  for (auto& [key, watcher] : peers_) {
    if (watcher.get() == &subject || !watcher->logged_in) continue;
    const auto& contacts = watcher->contacts;
    if (std::find(contacts.begin(), contacts.end(), subject.uin) == contacts.end()) continue;
    if (command == server_cmd::user_online) {
      send_user_online(*watcher, subject);
      continue;
    }
    std::uint8_t body[8];
    PacketWriter report(body, sizeof body);
    report.u32(subject.uin);
    if (command == server_cmd::status_update) report.u32(subject.status);
    send_sequenced(*watcher, command, report);
  }
}

void Server::send_user_info(Peer& to, std::uint16_t command, std::uint16_t request,
                            const Account& a) {
  std::uint8_t body[kMaxServerPacket];
  PacketWriter info(body, sizeof body);
  info.u16(request).u32(a.uin);
  info.text(a.nick.data(), a.nick.size()).text(a.first_name.data(), a.first_name.size());
  info.text(a.last_name.data(), a.last_name.size()).text(a.email.data(), a.email.size());
  info.u8(static_cast<std::uint8_t>(a.auth));
  send_sequenced(to, command, info);
}

}  // namespace dovetel::server
