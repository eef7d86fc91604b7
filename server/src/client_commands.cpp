// What the server does with each client packet: the command table and the
// handlers of a logged-in client's commands.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>

#include "dovetel/packet_layouts.hpp"
#include "dovetel/protocol.hpp"
#include "server.hpp"

namespace dovetel::server {

namespace {

// A field the server keeps as the client sent it, first byte most
// significant, as a number.
std::uint32_t first_byte_high(const std::uint8_t* bytes, std::size_t count) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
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
  // Too short for a header, or longer than any client packet (and than a
  // held datagram's 16-bit size): not a client packet.
  if (size < kClientHeaderSize || size > kMaxClientPacket) {
    log_.debug("dropped a datagram of %zu byte%s from %s", size, size == 1 ? "" : "s",
               from.text().c_str());
    return;
  }
  ByteReader in(data, size);
  const layout::ClientHeader header = layout::read_client_header(in);
  const std::uint16_t command = header.command;
  const std::uint16_t sequence = header.sequence;
  const Uin uin = header.uin;
  Peer* peer = find_peer(from);
  // A login of another account waiting there for its proof gets the packets
  // that name it.
  if (peer == nullptr || peer->uin != uin) {
    if (Peer* waiting = find_session(from, uin)) peer = waiting;
  }
  // What an address may be sent before it is proven grows with what came
  // from it.
  if (peer != nullptr && !peer->proven) {
    peer->bytes_in += Delivery::datagram_overhead(from) + size;
  }
  // An address still waiting for its login's check gets its packets acted
  // on after that, in order; a copy of that login is acknowledged now.
  if (!(command == client_cmd::login && checking_login(from, sequence, uin)) &&
      hold_if_checking(from, data, size, peer)) {
    return;
  }

  if (command == client_cmd::ack) {
    if ((peer == nullptr || !peer->proven) && address_answered(from, sequence)) return;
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
    delivery_->send_unsequenced(from, server_cmd::force_disconnect, PacketWriter(nullptr, 0));
    return;
  }
  if (peer->uin != uin) {
    log_.debug("packet %u from %s claiming UIN %u, but %u is logged in there; dropped",
               unsigned{command}, from.text().c_str(), uin, peer->uin);
    return;
  }
  const std::uint32_t print = fingerprint_(data, size);
  switch (peer->seen.classify(sequence, print)) {
    case SequenceRecord::Verdict::fresh:
      peer->last_heard = now_;
      break;
    case SequenceRecord::Verdict::copy:
      peer->last_heard = now_;
      log_.debug("copy of packet %u (command %u) from %u", unsigned{sequence}, unsigned{command},
                 uin);
      // A copy of a message still waiting for its commit is acknowledged
      // with it, not before.
      if (writer_.pending(from, sequence)) {
        writer_.acknowledge_with({from, uin, sequence});
      } else {
        delivery_->acknowledge(*peer, sequence);
      }
      return;
    case SequenceRecord::Verdict::unknown:
      log_.debug("packet %u (command %u) from %u: too old to tell whether it was acted on; not "
                 "acknowledged",
                 unsigned{sequence}, unsigned{command}, uin);
      return;
    case SequenceRecord::Verdict::implausible:
      log_.debug("packet %u (command %u) from %u: far ahead of the session's numbers; dropped",
                 unsigned{sequence}, unsigned{command}, uin);
      return;
  }
  Request request{*peer, in, sequence};
  const CommandRow* row = nullptr;
  for (const CommandRow& candidate : kCommands) {
    if (candidate.command == command) row = &candidate;
  }
  if (row == nullptr) {
    log_.event("unknown command %u from %u", unsigned{command}, uin);
    acted(request);  // nothing to do, and nothing to keep
  } else {
    log_.debug("%s from %u", row->name, uin);
    if (row->handle == nullptr) {
      acted(request);
    } else {
      (this->*row->handle)(request);
    }
  }
  // A message is acknowledged by its handler after its commit; a refused
  // packet is not acknowledged, and its number stays open.
  if (request.outcome == Request::Outcome::acted || request.outcome == Request::Outcome::pending) {
    peer->seen.mark(sequence, print);
  }
}

void Server::acted(Request& r) {
  if (r.outcome == Request::Outcome::refused) delivery_->acknowledge(r.peer, r.sequence);
  r.outcome = Request::Outcome::acted;
}

// A count byte and that many UINs; the users online among them are
// reported at once.
void Server::contact_list(Request& r) {
  layout::UinList list;
  if (!layout::read_uin_list(r.in, list)) {
    log_.event("contact list from %u refused: it holds fewer UINs than it counts", r.peer.uin);
    return;
  }
  acted(r);
  r.peer.contacts.assign(list.uins, list.uins + list.count);
  for (Uin contact : r.peer.contacts) {
    if (Peer* other = online_peer(contact); other != nullptr && other != &r.peer) {
      send_user_online(r.peer, *other);
    }
  }
}

void Server::status_change(Request& r) {
  r.peer.status = layout::read_status_change(r.in).status;
  acted(r);
  log_.event("%u changed status to %08x", r.peer.uin, r.peer.status);
  // A session not yet announced is announced with its status later.
  if (r.peer.proven) notify_watchers(r.peer, server_cmd::status_update);
}

// Recipient, type, length and the text; stored, and relayed once committed
// to a recipient online. Acknowledged after its commit, and not at all when
// it cannot be kept: too long, to a UIN that does not exist,
// or to a full mailbox. The sender's client then reports it not confirmed.
void Server::message(Request& r) {
  const layout::Message m = layout::read_message(r.in);
  const Uin recipient = m.recipient;
  const std::uint16_t type = m.type;
  // The text ends at its zero byte, at the latest at the datagram's end.
  const char* text = m.text.data();
  const std::size_t length = m.text.size();
  if (length > kMaxRelayedText) {
    log_.event("message from %u to %u refused: %zu characters, at most %zu fit", r.peer.uin,
               recipient, length, kMaxRelayedText);
    return;
  }
  if (!store_.account_exists(recipient)) {
    if (unknown_logged_.size() >= kMaxUnknownLogged) unknown_logged_.clear();
    if (unknown_logged_.insert(std::uint64_t{r.peer.uin} << 32 | recipient).second) {
      log_.event("message from %u to unknown UIN %u refused", r.peer.uin, recipient);
    } else {
      log_.debug("message from %u to unknown UIN %u refused", r.peer.uin, recipient);
    }
    return;
  }
  // One quota for every message: a message to a recipient online is stored
  // too, until the recipient has it.
  const std::size_t held = store_.mailbox_size(recipient) + writer_.waiting_for(recipient);
  if (held >= mailbox_quota_) {
    log_.event("message from %u to %u refused: the mailbox holds %zu message%s, the most it may",
               r.peer.uin, recipient, held, held == 1 ? "" : "s");
    return;
  }
  const MailWriter::Acknowledgement ack{r.peer.endpoint, r.peer.uin, r.sequence};
  writer_.add(recipient, r.peer.uin, type, text, length, &ack);
  r.outcome = Request::Outcome::pending;
  if (online_peer(recipient) != nullptr) {
    log_.event("message from %u to %u delivered online", r.peer.uin, recipient);
  } else {
    log_.event("message from %u to %u stored", r.peer.uin, recipient);
  }
  log_.debug("text of type %u: %.*s", unsigned{type}, static_cast<int>(length), text);
}

void Server::logout(Request& r) {
  acted(r);
  r.outcome = Request::Outcome::ended;
  log_.event("%u logged out from %s", r.peer.uin, r.peer.endpoint.text().c_str());
  end_session(r.peer, true);
}

// The client has all the stored messages of this login: only those are
// deleted, not any stored since, and only once the client has acknowledged
// every one of them (and x2) while its acknowledgements counted. A
// confirmation that comes before that waits for it.
void Server::confirm_stored(Request& r) {
  acted(r);
  if (r.peer.series == Peer::StoredSeries::not_started) {
    log_.debug("%u confirmed stored messages before they were sent; ignored", r.peer.uin);
    return;
  }
  r.peer.series_confirmed = true;
  delete_series_if_done(r.peer);
}

void Server::info_request(Request& r) {
  const layout::UinRequest asked = layout::read_uin_request(r.in);
  const Uin uin = asked.uin;
  acted(r);
  if (auto account = store_.find_account(uin)) {
    send_user_info(r.peer, server_cmd::info_reply, asked.request, *account);
  } else {
    log_.event("info request from %u for unknown UIN %u", r.peer.uin, uin);
  }
}

void Server::ext_info_request(Request& r) {
  const layout::UinRequest asked = layout::read_uin_request(r.in);
  const Uin uin = asked.uin;
  acted(r);
  auto account = store_.find_account(uin);
  if (!account) {
    log_.event("extended info request from %u for unknown UIN %u", r.peer.uin, uin);
    return;
  }
  const Account& a = *account;
  std::uint8_t body[kMaxServerPacket];
  PacketWriter reply(body, sizeof body);
  layout::ExtInfo info;
  info.request = asked.request;
  info.uin = a.uin;
  info.text1 = a.ext_texts[0];
  info.number1 = a.ext_number1;
  info.flag1 = a.ext_flag1;
  info.text2 = a.ext_texts[1];
  info.number2 = a.ext_number2;
  info.flag2 = a.ext_flag2;
  info.text3 = a.ext_texts[2];
  info.text4 = a.ext_texts[3];
  info.text5 = a.ext_texts[4];
  layout::write_ext_info(reply, info);
  delivery_->send_sequenced(r.peer, server_cmd::ext_info_reply, reply);
}

void Server::search_uin(Request& r) {
  const layout::UinRequest asked = layout::read_uin_request(r.in);
  acted(r);
  if (auto account = store_.find_account(asked.uin)) {
    send_user_info(r.peer, server_cmd::user_found, asked.request, *account);
  }
  delivery_->send_sequenced(r.peer, server_cmd::search_done, PacketWriter(nullptr, 0));
}

void Server::search_names(Request& r) {
  acted(r);  // a malformed search is answered too: with no results
  layout::NameSearch search;
  if (layout::read_name_search(r.in, search)) {
    const layout::NameTexts& n = search.names;
    for (const Account& a :
         store_.search(std::string(n.nick), std::string(n.first_name), std::string(n.last_name),
                       std::string(n.email), kMaxSearchResults)) {
      send_user_info(r.peer, server_cmd::user_found, search.request, a);
    }
  } else {
    log_.event("search from %u refused: malformed request", r.peer.uin);
  }
  delivery_->send_sequenced(r.peer, server_cmd::search_done, PacketWriter(nullptr, 0));
}

void Server::update_info(Request& r) {
  layout::OwnDetails details;
  if (!layout::read_own_details(r.in, details)) {
    log_.event("new details from %u refused: malformed request", r.peer.uin);
    return;
  }
  acted(r);
  const layout::NameTexts& n = details.names;
  store_.update_basic_info(r.peer.uin, std::string(n.nick), std::string(n.first_name),
                           std::string(n.last_name), std::string(n.email), details.auth);
  log_.event("%u updated their details", r.peer.uin);
}

// UIN, address, port and the address the client named, each first byte
// most significant; a byte nobody reads; the status.
void Server::send_user_online(Peer& to, const Peer& subject) {
  layout::UserOnline notice;
  notice.uin = subject.uin;
  notice.address = subject.endpoint.ipv4();  // 0.0.0.0 for an IPv6 client
  notice.port = first_byte_high(subject.client_port, sizeof subject.client_port);
  notice.real_address = first_byte_high(subject.real_address, sizeof subject.real_address);
  notice.status = subject.status;
  std::uint8_t body[layout::kUserOnlineBodySize];
  PacketWriter online(body, sizeof body);
  layout::write_user_online(online, notice);
  delivery_->send_sequenced(to, server_cmd::user_online, online);
}

// Tells every user who lists subject that it came online, went offline or
// changed status.
void Server::notify_watchers(const Peer& subject, std::uint16_t command) {
  // Every logged-in client, proven or not: a client not yet proven gets
  // its notices once it is.
  for (auto& [address, watcher] : peers_) {
    if (&watcher == &subject || !watcher.logged_in) continue;
    const auto& contacts = watcher.contacts;
    if (std::find(contacts.begin(), contacts.end(), subject.uin) == contacts.end()) continue;
    if (command == server_cmd::user_online) {
      send_user_online(watcher, subject);
      continue;
    }
    // The larger of the two bodies.
    static_assert(layout::kUserStatusBodySize >= layout::kUserOfflineBodySize);
    std::uint8_t body[layout::kUserStatusBodySize];
    PacketWriter report(body, sizeof body);
    if (command == server_cmd::status_update) {
      layout::write_user_status(report, {subject.uin, subject.status});
    } else {
      layout::write_user_offline(report, {subject.uin});
    }
    delivery_->send_sequenced(watcher, command, report);
  }
}

void Server::send_user_info(Peer& to, std::uint16_t command, std::uint16_t request,
                            const Account& a) {
  std::uint8_t body[kMaxServerPacket];
  PacketWriter info(body, sizeof body);
  layout::write_user_info(info,
                          {request, a.uin, {a.nick, a.first_name, a.last_name, a.email}, a.auth});
  delivery_->send_sequenced(to, command, info);
}

}  // namespace dovetel::server
