// Logins and registrations: parsed and rate-limited on the loop, their
// password work done by the worker pool, the session opened or the account
// made when the result comes back. Datagrams from an address whose login
// is being checked, and which has no session yet, wait for the result so
// that the client's packets are acted on in the order they came.
#include <sodium.h>
#include <sys/random.h>

#include <cstring>
#include <stdexcept>
#include <string_view>

#include "dovetel/packet_layouts.hpp"
#include "dovetel/protocol.hpp"
#include "server.hpp"

namespace dovetel::server {

namespace {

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

Server::PasswordCheck* Server::check_at(const Endpoint& from, PasswordCheck::Kind kind) {
  for (auto& [ticket, check] : checks_) {
    if (check.kind == kind && check.from.key() == from.key()) return &check;
  }
  return nullptr;
}

bool Server::checking_login(const Endpoint& from, std::uint16_t sequence, Uin uin) {
  const PasswordCheck* check = check_at(from, PasswordCheck::Kind::login);
  return check != nullptr && check->sequence == sequence && check->uin == uin;
}

bool Server::hold_if_checking(const Endpoint& from, const std::uint8_t* data, std::size_t size,
                              const Peer* peer) {
  if (peer != nullptr && peer->logged_in) return false;
  PasswordCheck* check = check_at(from, PasswordCheck::Kind::login);
  if (check == nullptr) return false;
  if (check->held_count >= kMaxHeldDatagrams) {
    log_.debug("dropped a datagram from %s, which waits for its login's check",
               from.text().c_str());
    return true;
  }
  const std::size_t at = check->held.size();
  check->held.resize(at + 2 + size);
  write_le16(check->held.data() + at, static_cast<std::uint16_t>(size));
  std::memcpy(check->held.data() + at + 2, data, size);
  ++check->held_count;
  return true;
}

void Server::login(const Endpoint& from, std::uint16_t sequence, ByteReader in) {
  const auto now = now_;
  const Uin uin = layout::read_client_header(in).uin;
  Peer* peer = find_session(from, uin);
  if (peer == nullptr) peer = find_peer(from);
  // A copy is the same login again: same address, number and UIN. Another
  // client on a port that a recent one used starts its numbering afresh and
  // may well send its login under the same number.
  if (peer != nullptr && peer->logged_in && peer->uin == uin && peer->login_sequence == sequence &&
      now - peer->login_time < kLoginCopyWindow) {
    acknowledge(*peer, sequence);
    log_.debug("copy of the login of %u", peer->uin);
    return;
  }
  if (const PasswordCheck* check = check_at(from, PasswordCheck::Kind::login);
      check != nullptr && check->sequence == sequence && check->uin == uin) {
    send_ack(from, sequence);
    log_.debug("copy of a login from %s that is being checked", from.text().c_str());
    return;
  }
  layout::Login body;
  if (!layout::read_login(in, body)) {
    log_.event("login of %u from %s refused: malformed login packet", uin, from.text().c_str());
    if (peer == nullptr) {
      send_unsequenced(from, server_cmd::force_disconnect, PacketWriter(nullptr, 0));
    }
    return;
  }
  // Over a limit, or with the pool full, the login is not even
  // acknowledged: no hash work is done, and a real client sends it again.
  if (!logins_by_address_.allow(from.ip, now) || !logins_by_uin_.allow(uin, now)) {
    log_.debug("login of %u from %s refused without a check: too many attempts", uin,
               from.text().c_str());
    return;
  }
  PasswordCheck check;
  check.kind = PasswordCheck::Kind::login;
  check.from = from;
  check.sequence = sequence;
  check.uin = uin;
  check.status = body.status;
  static_assert(sizeof check.client_port == sizeof body.port &&
                sizeof check.real_address == sizeof body.address);
  std::memcpy(check.client_port, body.port, sizeof body.port);
  std::memcpy(check.real_address, body.address, sizeof body.address);
  check.bytes_in = kDatagramOverhead + in.size();
  PasswordJob job;
  job.kind = PasswordJob::Kind::verify;
  job.stored_hash = store_.password_hash(uin);
  // A password checked right lately is taken again at once; anything else
  // (a wrong password too) goes to the full check.
  if (job.stored_hash) {
    check.remembered = login_cache_.keyed_hash(uin, *job.stored_hash, body.password);
    if (login_cache_.matches_hash(uin, check.remembered, now)) {
      sodium_memzero(check.remembered.data(), check.remembered.size());
      send_ack(from, sequence);
      log_.debug("login of %u from %s: its password was checked right lately", uin,
                 from.text().c_str());
      login_checked(check, true);
      return;
    }
  }
  if (ask_address_first(from, in)) return;
  job.password = body.password;
  const bool submitted = submit(std::move(job), std::move(check));
  sodium_memzero(check.remembered.data(), check.remembered.size());  // the copy left here
  if (!submitted) {
    log_.debug("login of %u from %s refused without a check: the checks are all busy", uin,
               from.text().c_str());
    return;
  }
  send_ack(from, sequence);
  finish_password_checks();
}

bool Server::ask_address_first(const Endpoint& from, ByteReader in) {
  if (passwords_.outstanding() >= kBusyChecks) {
    if (now_ >= checking_addresses_until_) {
      log_.event("password checks busy: logins from new addresses must show they receive first");
    }
    checking_addresses_until_ = now_ + kCheckAddressesFor;
  }
  if (now_ >= checking_addresses_until_ || address_check_.checked(from, now_)) return false;
  if (const Peer* peer = find_peer(from); peer != nullptr && peer->proven) return false;
  address_check_.hold(from, in.data(), in.size());
  std::uint8_t packet[kServerHeaderSize];
  PacketWriter out(packet, sizeof packet);
  layout::write_server_header(
      out, {kProtocolVersion, AddressCheck::kCommand, address_check_.challenge(from, now_)});
  transmit(from, packet, out.size());
  log_.debug("login from %s waits until the address answers", from.text().c_str());
  return true;
}

bool Server::address_answered(const Endpoint& from, std::uint16_t sequence) {
  if (!address_check_.answered(from, sequence, now_)) return false;
  std::vector<std::uint8_t> held = address_check_.take_held(from);
  if (held.empty()) return true;
  log_.debug("%s answered; its login goes on", from.text().c_str());
  receive(from, held.data(), held.size(), now_);
  sodium_memzero(held.data(), held.size());
  return true;
}

void Server::registration(const Endpoint& from, std::uint16_t sequence, ByteReader in) {
  // Parsed before anything is answered, so that a malformed or forged
  // request draws nothing back.
  layout::Registration request;
  if (!layout::read_registration(in, request)) {
    log_.event("registration from %s refused: malformed request", from.text().c_str());
    return;
  }
  // The login carries the password as a zero-terminated text.
  if (request.password.find('\0') != std::string_view::npos) {
    log_.event("registration from %s refused: the password holds a zero byte", from.text().c_str());
    return;
  }
  send_ack(from, sequence);
  if (!allow_registration_) {
    log_.event("registration from %s refused: not enabled", from.text().c_str());
    return;
  }
  auto known = registrations_.find(from.key());
  if (known != registrations_.end()) {
    log_.debug("repeated registration from %s: %u again", from.text().c_str(), known->second.uin);
    send_new_uin(from, known->second.uin);
    return;
  }
  if (check_at(from, PasswordCheck::Kind::registration) != nullptr) {
    log_.debug("repeated registration from %s, still being made", from.text().c_str());
    return;
  }
  if (!registrations_by_address_.allow(from.ip, now_) || !registrations_in_all_.allow(0, now_)) {
    log_.event("registration from %s refused: too many registrations", from.text().c_str());
    return;
  }
  PasswordCheck check;
  check.kind = PasswordCheck::Kind::registration;
  check.from = from;
  check.sequence = sequence;
  PasswordJob job;
  job.kind = PasswordJob::Kind::hash;
  job.password.assign(request.password);
  if (!submit(std::move(job), std::move(check))) {
    log_.event("registration from %s refused: the checks are all busy", from.text().c_str());
    return;
  }
  finish_password_checks();
}

bool Server::submit(PasswordJob&& job, PasswordCheck&& check) {
  job.ticket = check.ticket = ++last_ticket_;
  if (!passwords_.submit(std::move(job))) return false;
  checks_.emplace(check.ticket, std::move(check));
  return true;
}

void Server::finish_password_checks() {
  // A held datagram acted on below may start a check of its own; its
  // result waits for the next call, not for this one's loop.
  if (finishing_checks_) return;
  finishing_checks_ = true;
  results_.clear();
  passwords_.take_results(results_);
  for (PasswordResult& result : results_) {
    auto it = checks_.find(result.ticket);
    if (it == checks_.end()) continue;
    PasswordCheck check = std::move(it->second);
    checks_.erase(it);
    guarded([&] {
      if (check.kind == PasswordCheck::Kind::login) {
        if (result.ok) login_cache_.remember_hash(check.uin, check.remembered, now_);
        login_checked(check, result.ok);
      } else {
        registration_made(check, result);
      }
    });
    explicit_bzero(result.hash.data(), result.hash.size());
    sodium_memzero(check.remembered.data(), check.remembered.size());
    // What the address sent meanwhile, in the order it came.
    for (std::size_t at = 0; at + 2 <= check.held.size();) {
      const std::size_t size = read_le16(check.held.data() + at);
      guarded([&] { receive(check.from, check.held.data() + at + 2, size, now_); });
      at += 2 + size;
    }
    // They may hold a password, as another login does. (An empty vector
    // may have no storage at all.)
    if (!check.held.empty()) explicit_bzero(check.held.data(), check.held.size());
  }
  finishing_checks_ = false;
}

void Server::login_checked(const PasswordCheck& check, bool right) {
  const Endpoint& from = check.from;
  Peer* peer = find_peer(from);
  if (!right) {
    log_.event("login of %u from %s refused: unknown UIN or wrong password", check.uin,
               from.text().c_str());
    // A session at this address stays: one forged login must not end it.
    // Only an address without one is told so.
    if (peer == nullptr) {
      send_unsequenced(from, server_cmd::force_disconnect, PacketWriter(nullptr, 0));
    }
    return;
  }
  // A new login of the same account from an address, its password right,
  // ends the session the address had. A login of another account waits
  // aside until its address is proven: a forger who sends a login of his
  // own account from someone else's address never gets that far. A session
  // of the same user elsewhere ends once this address is proven.
  const bool aside = peer != nullptr && peer->uin != check.uin;
  if (aside) {
    if (auto old = waiting_.find(from.key()); old != waiting_.end()) end_session(*old->second, false);
    log_.event("login of %u from %s waits for its proof before the session of %u there ends",
               check.uin, from.text().c_str(), peer->uin);
  } else if (peer != nullptr) {
    end_session(*peer, true);
  }

  auto fresh = std::make_unique<Peer>();
  Peer& p = *fresh;
  p.endpoint = from;
  p.uin = check.uin;
  p.logged_in = true;
  p.status = check.status;
  std::memcpy(p.client_port, check.client_port, sizeof p.client_port);
  std::memcpy(p.real_address, check.real_address, sizeof p.real_address);
  p.last_heard = now_;
  p.login_time = now_;
  p.login_sequence = check.sequence;
  p.seen.start_at(check.sequence);
  p.bytes_in = check.bytes_in;
  p.bytes_out = kDatagramOverhead + kServerHeaderSize;  // the login's acknowledgement
  p.next_sequence = predictable_sequences_ ? 1 : random_sequence();
  p.oldest_unacked = p.next_sequence;
  p.login_reply_sequence = p.next_sequence;
  p.waiting_for_address = aside;
  (aside ? waiting_ : peers_)[from.key()] = std::move(fresh);
  log_.debug("password of %u from %s is right; waiting for the login reply's acknowledgement",
             check.uin, from.text().c_str());

  // The login reply goes out at once; everything else waits until the
  // address acknowledges it.
  layout::LoginReply reply;
  reply.uin = check.uin;
  static_assert(sizeof reply.address == sizeof from.ip);
  std::memcpy(reply.address, &from.ip, sizeof reply.address);  // as seen here, first octet first
  const PacketRef ref = packets_.take();
  OutgoingPacket& packet = packets_[ref];
  packet.bytes.resize(kServerHeaderSize + layout::kLoginReplyBodySize);
  PacketWriter out(packet.bytes.data(), packet.bytes.size());
  layout::write_server_header(out, {kProtocolVersion, server_cmd::login_reply, 0});
  layout::write_login_reply(out, reply);
  packet.command = server_cmd::login_reply;
  send_now(p, ref);
}

void Server::registration_made(const PasswordCheck& check, const PasswordResult& result) {
  const Endpoint& from = check.from;
  if (!result.ok) {
    log_.failure("registration from %s failed: the password cannot be hashed", from.text().c_str());
    return;
  }
  Uin uin = 0;
  try {
    uin = store_.add_account_with_hash(Account{}, result.hash);
  } catch (const std::exception& e) {
    log_.failure("registration from %s failed: %s", from.text().c_str(), e.what());
    return;
  }
  registrations_[from.key()] = Registration{uin, now_};
  log_.event("registered %u for %s", uin, from.text().c_str());
  send_new_uin(from, uin);
}

void Server::send_new_uin(const Endpoint& to, Uin uin) {
  std::uint8_t body[layout::kNewUinBodySize];
  PacketWriter reply(body, sizeof body);
  layout::write_new_uin(reply, {uin});
  send_unsequenced(to, server_cmd::new_uin, reply);
}

}  // namespace dovetel::server
