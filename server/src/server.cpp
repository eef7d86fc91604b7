// The socket, the poll loop, sending with resends, and the sessions' ends.
#include "server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "dovetel/packet_layouts.hpp"
#include "dovetel/protocol.hpp"

namespace dovetel::server {

std::string Endpoint::text() const {
  in_addr a{};
  a.s_addr = ip;
  char out[INET_ADDRSTRLEN + 8];
  char ip_text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &a, ip_text, sizeof ip_text);
  std::snprintf(out, sizeof out, "%s:%u", ip_text, unsigned{ntohs(port)});
  return out;
}

Server::Server(const ServeOptions& options, Store& store, EventLog& log)
    : store_(store),
      log_(log),
      faults_(options.faults),
      allow_registration_(options.allow_registration),
      predictable_sequences_(options.predictable_sequences),
      mailbox_quota_(options.mailbox_quota),
      gate_(options, log),
      writer_(store, log) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(options.port);
  if (inet_pton(AF_INET, options.address.c_str(), &local.sin_addr) != 1) {
    throw std::runtime_error("not an IPv4 address: " + options.address);
  }
  socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  if (bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    const int error = errno;
    close(socket_);
    throw std::runtime_error("cannot bind " + options.address + ":" + std::to_string(options.port) +
                             ": " + std::strerror(error));
  }
  socklen_t len = sizeof local;
  getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &len);
  port_ = ntohs(local.sin_port);
  for (const int option : {SO_RCVBUF, SO_SNDBUF}) {
    setsockopt(socket_, SOL_SOCKET, option, &kSocketBuffer, sizeof kSocketBuffer);
  }
  outgoing_ = std::make_unique<OutgoingBatch>(socket_);
}

Server::~Server() {
  if (socket_ >= 0) close(socket_);
}

void Server::run(const volatile std::sig_atomic_t* stop) {
  while (*stop == 0) {
    pollfd ready[2] = {{socket_, POLLIN, 0}, {gate_.fd(), POLLIN, 0}};
    const int n = poll(ready, 2, 200);
    if (n < 0 && errno != EINTR) {
      log_.failure("poll failed: %s", std::strerror(errno));
      return;
    }
    if (n > 0 && (ready[1].revents & POLLIN) != 0) {
      guarded([&] {
        now_ = Clock::now();
        finish_password_checks();
      });
    }
    if (n > 0 && (ready[0].revents & POLLIN) != 0) {
      // Everything waiting, one commit for what it stores, then the timers.
      for (std::size_t taken = 0; taken < kMaxDatagramsPerTurn;) {
        const std::size_t got = incoming_->read(socket_);
        if (got == 0) break;
        taken += got;
        const auto now = Clock::now();
        for (std::size_t i = 0; i < got; ++i) {
          const Endpoint sender{incoming_->from(i).sin_addr.s_addr, incoming_->from(i).sin_port};
          const std::size_t length = incoming_->length(i);
          if (length > kMaxClientPacket) {
            log_.debug("dropped a datagram of %zu bytes from %s", length, sender.text().c_str());
            continue;
          }
          if (faults_.drop_incoming()) {
            log_.debug("fault injection: lost a datagram from %s", sender.text().c_str());
            continue;
          }
          const int copies = faults_.duplicate_incoming() ? 2 : 1;
          for (int copy = 0; copy < copies; ++copy) {
            guarded([&] { receive(sender, incoming_->data(i), length, now); });
          }
        }
        if (got < kDatagramBatch) break;
      }
    }
    guarded([&] { flush(); });
    guarded([&] { on_timer(Clock::now()); });
  }
}

void Server::wait_for_password_checks() {
  gate_.wait_idle();
  finish_password_checks();
  flush();
}

void Server::handle_datagram(const Endpoint& from, const std::uint8_t* data, std::size_t size,
                             Clock::time_point now) {
  receive(from, data, size, now);
  flush();
}

void Server::on_timer(Clock::time_point now) {
  now_ = now;
  std::vector<Peer*> ending;
  for (auto* sessions : {&peers_, &waiting_}) {
    for (auto& [key, peer] : *sessions) {
      if (peer->in_flight_count > 0) resend_due(*peer, now);
      if (now - peer->last_heard > kSilenceLimit) {
        if (peer->logged_in)
          log_.event("%u went silent at %s", peer->uin, peer->endpoint.text().c_str());
        ending.push_back(peer.get());
      } else if (peer->logged_in && !peer->proven && now - peer->login_time > kProofLimit) {
        log_.event("login of %u from %s ended: its reply was never acknowledged", peer->uin,
                   peer->endpoint.text().c_str());
        ending.push_back(peer.get());
      }
    }
  }
  for (Peer* peer : ending) end_session(*peer, true);
  gate_.expire(now);
  flush();
}

void Server::flush() {
  commit_and_acknowledge();
  outgoing_->send();
}

void Server::commit_and_acknowledge() {
  writer_.commit(
      [this](const MailWriter::Acknowledgement& a) {
        if (Peer* peer = find_session(a.to, a.uin)) {
          acknowledge(*peer, a.sequence);
        } else {
          send_ack(a.to, a.sequence);
        }
      },
      [this](const NewMessage& m, std::int64_t id) { relay(m, id); },
      // Not kept: the sender gets no acknowledgement and sends it again,
      // and the packet is taken as new then.
      [this](const MailWriter::Acknowledgement& a) {
        if (Peer* peer = find_session(a.to, a.uin)) peer->seen.forget(a.sequence);
      });
}

void Server::relay(const NewMessage& m, std::int64_t id) {
  Peer* to = online_peer(m.recipient);
  // A recipient whose series will hold it, or whose queue is full, gets it
  // at its next login.
  if (to == nullptr || id <= to->series_through || to->queued >= kMaxQueued) return;
  std::uint8_t body[kMaxServerPacket];
  PacketWriter online(body, sizeof body);
  layout::write_online_message(online, {m.sender, m.type, m.text});
  send_sequenced(*to, server_cmd::online_message, online, id);
}

Peer* Server::find_peer(const Endpoint& endpoint) {
  auto it = peers_.find(endpoint.key());
  return it == peers_.end() ? nullptr : it->second.get();
}

Peer* Server::find_session(const Endpoint& endpoint, Uin uin) {
  if (Peer* own = find_peer(endpoint); own != nullptr && own->uin == uin) return own;
  auto it = waiting_.find(endpoint.key());
  return it != waiting_.end() && it->second->uin == uin ? it->second.get() : nullptr;
}

Peer* Server::online_peer(Uin uin) {
  auto it = online_.find(uin);
  return it == online_.end() ? nullptr : it->second;
}

void Server::end_session(Peer& peer, bool notify) {
  // What never reached the client: online messages stay stored, the rest
  // goes.
  for (PacketRef& ref : peer.in_flight) {
    if (ref == kNoPacket) continue;
    if (packets_[ref].message_id != 0) keep_for_later(peer, packets_[ref]);
    packets_.give_back(ref);
    ref = kNoPacket;
  }
  for (PacketRef ref = peer.queue_head; ref != kNoPacket;) {
    const PacketRef next = packets_[ref].next;
    if (packets_[ref].message_id != 0) keep_for_later(peer, packets_[ref]);
    packets_.give_back(ref);
    ref = next;
  }
  peer.queue_head = peer.queue_tail = kNoPacket;
  peer.queued = 0;
  peer.in_flight_count = 0;
  if (peer.logged_in) {
    auto it = online_.find(peer.uin);
    const bool announced = it != online_.end() && it->second == &peer;
    if (announced) online_.erase(it);
    peer.logged_in = false;
    if (notify && announced) notify_watchers(peer, server_cmd::user_offline);
  }
  // peer is gone from here on
  if (peer.waiting_for_address) {
    waiting_.erase(peer.endpoint.key());
  } else {
    peers_.erase(peer.endpoint.key());
  }
}

void Server::transmit(const Endpoint& to, const std::uint8_t* data, std::size_t size) {
  if (faults_.drop_outgoing()) {
    log_.debug("fault injection: lost a datagram to %s", to.text().c_str());
    return;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = to.ip;
  addr.sin_port = to.port;
  // Queued, and handed to the system at the end of the turn (flush) or
  // when the batch is full.
  const int copies = faults_.duplicate_outgoing() ? 2 : 1;
  for (int i = 0; i < copies; ++i) outgoing_->add(addr, data, size);
}

bool Server::transmit_to(Peer& to, const std::uint8_t* data, std::size_t size) {
  if (!to.proven) {
    if (to.bytes_out + kDatagramOverhead + size > kAmplificationLimit * to.bytes_in) {
      log_.debug("held back %zu bytes to %s, which has not shown it receives them", size,
                 to.endpoint.text().c_str());
      return false;
    }
    to.bytes_out += kDatagramOverhead + size;
  }
  transmit(to.endpoint, data, size);
  return true;
}

void Server::send_ack(const Endpoint& to, std::uint16_t client_sequence) {
  std::uint8_t packet[kServerHeaderSize];
  PacketWriter out(packet, sizeof packet);
  layout::write_server_header(out, {kProtocolVersion, server_cmd::ack, client_sequence});
  transmit(to, packet, out.size());
}

void Server::acknowledge(Peer& to, std::uint16_t client_sequence) {
  std::uint8_t packet[kServerHeaderSize];
  PacketWriter out(packet, sizeof packet);
  layout::write_server_header(out, {kProtocolVersion, server_cmd::ack, client_sequence});
  transmit_to(to, packet, out.size());
}

void Server::send_unsequenced(const Endpoint& to, std::uint16_t command, const PacketWriter& body) {
  std::uint8_t packet[kMaxServerPacket];
  PacketWriter out(packet, sizeof packet);
  layout::write_server_header(out, {kProtocolVersion, command, 0});
  out.bytes(body.data(), body.size());
  if (!body.ok() || !out.ok()) {
    log_.failure("packet %u to %s does not fit a datagram; not sent", unsigned{command},
                 to.text().c_str());
    return;
  }
  transmit(to, packet, out.size());
}

}  // namespace dovetel::server
