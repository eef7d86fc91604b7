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

bool Server::checking_login(const Endpoint& from, std::uint16_t sequence, Uin uin) {
  const LoginGate::Check* check = gate_.checking(from, LoginGate::Check::Kind::login);
  return check != nullptr && check->sequence == sequence && check->uin == uin;
}

bool Server::hold_if_checking(const Endpoint& from, const std::uint8_t* data, std::size_t size,
                              const Peer* peer) {
  if (peer != nullptr && peer->logged_in) return false;
  return gate_.hold(from, data, size);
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
    delivery_->acknowledge(*peer, sequence);
    log_.debug("copy of the login of %u", peer->uin);
    return;
  }
  if (const LoginGate::Check* check = gate_.checking(from, LoginGate::Check::Kind::login);
      check != nullptr && check->sequence == sequence && check->uin == uin) {
    delivery_->send_ack(from, sequence);
    log_.debug("copy of a login from %s that is being checked", from.text().c_str());
    return;
  }
  layout::Login body;
  if (!layout::read_login(in, body)) {
    log_.event("login of %u from %s refused: malformed login packet", uin, from.text().c_str());
    if (peer == nullptr) {
      delivery_->send_unsequenced(from, server_cmd::force_disconnect, PacketWriter(nullptr, 0));
    }
    return;
  }
  LoginGate::Check check;
  check.kind = LoginGate::Check::Kind::login;
  check.from = from;
  check.sequence = sequence;
  check.uin = uin;
  check.status = body.status;
  static_assert(sizeof check.client_port == sizeof body.port &&
                sizeof check.real_address == sizeof body.address);
  std::memcpy(check.client_port, body.port, sizeof body.port);
  std::memcpy(check.real_address, body.address, sizeof body.address);
  check.bytes_in = Delivery::datagram_overhead(from) + in.size();
  PasswordJob job;
  job.kind = PasswordJob::Kind::verify;
  job.stored_hash = store_.password_hash(uin);
  // A password checked right lately is taken again at once, without
  // counting against the limits (which are there to bound the hash work);
  // anything else (a wrong password too) goes to the full check.
  if (job.stored_hash) {
    check.remembered = gate_.cache().keyed_hash(uin, *job.stored_hash, body.password);
    if (gate_.cache().matches_hash(uin, check.remembered, now)) {
      delivery_->send_ack(from, sequence);
      log_.debug("login of %u from %s: its password was checked right lately", uin,
                 from.text().c_str());
      login_checked(check, true);
      return;
    }
  }
  // While the checks are busy, an address must show it receives before its
  // login counts against the limits or takes a check.
  if (ask_address_first(from, in)) return;
  // Over a limit, or with the pool full, the login is not even
  // acknowledged: no hash work is done, and a real client sends it again.
  if (!gate_.allow_login(from, uin, now)) {
    log_.debug("login of %u from %s refused without a check: too many attempts", uin,
               from.text().c_str());
    return;
  }
  job.password = body.password;
  if (!gate_.submit(std::move(job), std::move(check))) {
    log_.debug("login of %u from %s refused without a check: the checks are all busy", uin,
               from.text().c_str());
    return;
  }
  delivery_->send_ack(from, sequence);
  finish_password_checks();
}

bool Server::ask_address_first(const Endpoint& from, ByteReader in) {
  // An address with a proven session has shown it receives.
  if (const Peer* peer = find_peer(from); peer != nullptr && peer->proven) return false;
  const auto challenge = gate_.ask_address(from, in.data(), in.size(), now_);
  if (!challenge) return false;
  std::uint8_t packet[kServerHeaderSize];
  PacketWriter out(packet, sizeof packet);
  layout::write_server_header(out, {kProtocolVersion, AddressCheck::kCommand, *challenge});
  delivery_->transmit(from, packet, out.size());
  log_.debug("login from %s waits until the address answers", from.text().c_str());
  return true;
}

bool Server::address_answered(const Endpoint& from, std::uint16_t sequence) {
  std::vector<std::uint8_t> held;
  if (!gate_.address_answered(from, sequence, now_, held)) return false;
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
  delivery_->send_ack(from, sequence);
  if (!allow_registration_) {
    log_.event("registration from %s refused: not enabled", from.text().c_str());
    return;
  }
  if (const auto known = gate_.registered(from, now_)) {
    log_.debug("repeated registration from %s: %u again", from.text().c_str(), *known);
    send_new_uin(from, *known);
    return;
  }
  if (gate_.checking(from, LoginGate::Check::Kind::registration) != nullptr) {
    log_.debug("repeated registration from %s, still being made", from.text().c_str());
    return;
  }
  if (!gate_.allow_registration(from, now_)) {
    log_.event("registration from %s refused: too many registrations", from.text().c_str());
    return;
  }
  LoginGate::Check check;
  check.kind = LoginGate::Check::Kind::registration;
  check.from = from;
  check.sequence = sequence;
  PasswordJob job;
  job.kind = PasswordJob::Kind::hash;
  job.password.assign(request.password);
  if (!gate_.submit(std::move(job), std::move(check))) {
    log_.event("registration from %s refused: the checks are all busy", from.text().c_str());
    return;
  }
  finish_password_checks();
}

void Server::finish_password_checks() {
  // A held datagram acted on below may start a check of its own; its
  // result waits for the next call, not for this one's loop.
  if (finishing_checks_) return;
  finishing_checks_ = true;
  gate_.take_finished(finished_);
  for (LoginGate::Finished& done : finished_) {
    LoginGate::Check& check = done.check;
    guarded([&] {
      if (check.kind == LoginGate::Check::Kind::login) {
        if (done.result.ok) gate_.cache().remember_hash(check.uin, check.remembered, now_);
        login_checked(check, done.result.ok);
      } else {
        registration_made(check, done.result);
      }
    });
    explicit_bzero(done.result.hash.data(), done.result.hash.size());
    // What the address sent meanwhile, in the order it came.
    for (std::size_t at = 0; at + 2 <= check.held.size();) {
      const std::size_t size = read_le16(check.held.data() + at);
      guarded([&] { receive(check.from, check.held.data() + at + 2, size, now_); });
      at += 2 + size;
    }
  }
  finished_.clear();
  finishing_checks_ = false;
}

void Server::login_checked(const LoginGate::Check& check, bool right) {
  const Endpoint& from = check.from;
  Peer* peer = find_peer(from);
  if (!right) {
    log_.event("login of %u from %s refused: unknown UIN or wrong password", check.uin,
               from.text().c_str());
    // A session at this address stays: one forged login must not end it.
    // Only an address without one is told so.
    if (peer == nullptr) {
      delivery_->send_unsequenced(from, server_cmd::force_disconnect, PacketWriter(nullptr, 0));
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
    if (auto old = waiting_.find(from); old != waiting_.end()) end_session(old->second, false);
    log_.event("login of %u from %s waits for its proof before the session of %u there ends",
               check.uin, from.text().c_str(), peer->uin);
  } else if (peer != nullptr) {
    end_session(*peer, true);
  }

  // Whatever stood at the address in the table it goes to was ended above.
  const auto [slot, fresh] = (aside ? waiting_ : peers_).try_emplace(from);
  if (!fresh) {
    log_.failure("login of %u from %s: a session is still there; refused", check.uin,
                 from.text().c_str());
    return;
  }
  Peer& p = slot->second;
  p.endpoint = from;
  p.serial = ++last_serial_;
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
  // The login's acknowledgement.
  p.bytes_out = Delivery::datagram_overhead(from) + kServerHeaderSize;
  p.next_sequence = predictable_sequences_ ? 1 : random_sequence();
  p.oldest_unacked = p.next_sequence;
  p.login_reply_sequence = p.next_sequence;
  p.waiting_for_address = aside;
  log_.debug("password of %u from %s is right; waiting for the login reply's acknowledgement",
             check.uin, from.text().c_str());

  // The login reply goes out at once; everything else waits until the
  // address acknowledges it.
  layout::LoginReply reply;
  reply.uin = check.uin;
  // As seen here, first octet first; an IPv6 client has no IPv4 address
  // to be told, and is told 0.0.0.0.
  const std::uint32_t address = from.ipv4();
  static_assert(sizeof reply.address == 4);
  for (std::size_t i = 0; i < 4; ++i) {
    reply.address[i] = static_cast<std::uint8_t>(address >> (24 - 8 * i));
  }
  std::uint8_t body[layout::kLoginReplyBodySize];
  PacketWriter out(body, sizeof body);
  layout::write_login_reply(out, reply);
  delivery_->send_at_once(p, server_cmd::login_reply, out);
  schedule(p);
}

void Server::registration_made(const LoginGate::Check& check, const PasswordResult& result) {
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
  gate_.remember_registration(from, uin, now_);
  log_.event("registered %u for %s", uin, from.text().c_str());
  send_new_uin(from, uin);
}

void Server::send_new_uin(const Endpoint& to, Uin uin) {
  std::uint8_t body[layout::kNewUinBodySize];
  PacketWriter reply(body, sizeof body);
  layout::write_new_uin(reply, {uin});
  delivery_->send_unsequenced(to, server_cmd::new_uin, reply);
}

}  // namespace dovetel::server
