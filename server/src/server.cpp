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

static_assert(kDefaultResendInterval == Delivery::kResendAfter,
              "the server resends at the interval delivery is made for");


namespace {

// Milliseconds from now until deadline, rounded up, for poll: at least 0,
// and at most a minute (the loop looks at the time at least that often).
int wait_ms(Clock::time_point deadline, Clock::time_point now) {
  if (deadline <= now) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return left > 60000 ? 60000 : static_cast<int>(left);
}

// The local address to bind: a numeric IPv4 address, or an IPv6 one; its
// size, 0 when text is neither.
socklen_t local_address(const std::string& text, std::uint16_t port, SocketName& out) {
  std::memset(&out, 0, sizeof out);
  if (inet_pton(AF_INET, text.c_str(), &out.v4.sin_addr) == 1) {
    out.v4.sin_family = AF_INET;
    out.v4.sin_port = htons(port);
    return sizeof out.v4;
  }
  std::memset(&out, 0, sizeof out);
  if (inet_pton(AF_INET6, text.c_str(), &out.v6.sin6_addr) == 1) {
    out.v6.sin6_family = AF_INET6;
    out.v6.sin6_port = htons(port);
    return sizeof out.v6;
  }
  return 0;
}

}  // namespace

Server::Server(const ServeOptions& options, Store& store, EventLog& log)
    : store_(store),
      log_(log),
      faults_(options.faults),
      allow_registration_(options.allow_registration),
      predictable_sequences_(options.predictable_sequences),
      mailbox_quota_(options.mailbox_quota),
      gate_(options, log),
      writer_(store, log) {
  SocketName local;
  socklen_t local_size = local_address(options.address, options.port, local);
  if (local_size == 0) {
    throw std::runtime_error("not an IPv4 or IPv6 address: " + options.address);
  }
  // An IPv4 address keeps an IPv4 socket; an IPv6 one takes IPv4 clients
  // too where its address covers them (::), as ::ffff:a.b.c.d.
  family_ = local.v4.sin_family;
  socket_ = socket(family_, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  const int v6_only = 0;
  if (family_ == AF_INET6 &&
      setsockopt(socket_, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only) < 0) {
    const int error = errno;
    close(socket_);
    throw std::runtime_error(std::string("cannot take IPv4 clients on an IPv6 socket: ") +
                             std::strerror(error));
  }
  if (bind(socket_, reinterpret_cast<const sockaddr*>(&local), local_size) < 0) {
    const int error = errno;
    close(socket_);
    throw std::runtime_error("cannot bind " + address_and_port(options.address, options.port) +
                             ": " + std::strerror(error));
  }
  getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &local_size);
  port_ = ntohs(family_ == AF_INET ? local.v4.sin_port : local.v6.sin6_port);
  for (const int option : {SO_RCVBUF, SO_SNDBUF}) {
    setsockopt(socket_, SOL_SOCKET, option, &kSocketBuffer, sizeof kSocketBuffer);
  }
  delivery_ = std::make_unique<Delivery>(socket_, family_, faults_, store_, log_, deadlines_, now_,
                                         options.resend_interval);
}

Server::~Server() {
  if (socket_ >= 0) close(socket_);
}

void Server::run(const volatile std::sig_atomic_t* stop) {
  while (*stop == 0) {
    // Asleep until a datagram, a finished password check or the earliest
    // deadline.
    pollfd ready[2] = {{socket_, POLLIN, 0}, {gate_.fd(), POLLIN, 0}};
    const int n = poll(ready, 2, wait_ms(next_deadline(), Clock::now()));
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
          Endpoint sender;
          if (!Endpoint::from_socket(incoming_->from(i), incoming_->from_size(i), sender)) {
            log_.debug("dropped a datagram from a link-local address outside fe80::/64");
            continue;
          }
          const std::size_t length = incoming_->length(i);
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
  while (!deadlines_.empty() && deadlines_.earliest() <= now) {
    const DeadlineQueue::Entry e = deadlines_.pop();
    Peer* peer = session_of(e);
    if (peer != nullptr && peer->wake_at == e.at) service(*peer, now);
  }
  // Entries of ended sessions and of deadlines that moved on are left
  // behind; once they outnumber the live ones, they go in one sweep.
  if (deadlines_.size() > 4 * (peers_.size() + waiting_.size()) + 1024) {
    deadlines_.sweep([this](const DeadlineQueue::Entry& e) {
      const Peer* peer = session_of(e);
      return peer != nullptr && peer->wake_at == e.at;
    });
  }
  gate_.expire(now);
  flush();
}

Clock::time_point Server::next_deadline() {
  // Entries at the front that are stale, or whose session's deadline has
  // moved on (its packets acknowledged, say), would wake the loop for
  // nothing: they go, and the session is scheduled anew.
  while (!deadlines_.empty()) {
    const DeadlineQueue::Entry e = deadlines_.top();
    Peer* peer = session_of(e);
    if (peer != nullptr && peer->wake_at == e.at && deadline_of(*peer) <= e.at) break;
    deadlines_.pop();
    if (peer != nullptr && peer->wake_at == e.at) {
      peer->wake_at = Clock::time_point::max();
      schedule(*peer);
    }
  }
  const Clock::time_point gate = gate_.next_deadline();
  return deadlines_.empty() ? gate : std::min(gate, deadlines_.earliest());
}

void Server::flush() {
  commit_and_acknowledge();
  delivery_->send();
}

void Server::commit_and_acknowledge() {
  writer_.commit(
      [this](const MailWriter::Acknowledgement& a) {
        if (Peer* peer = find_session(a.to, a.uin)) {
          delivery_->acknowledge(*peer, a.sequence);
        } else {
          delivery_->send_ack(a.to, a.sequence);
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
  if (to == nullptr || id <= to->series_through || to->queued >= Delivery::kMaxQueued) return;
  std::uint8_t body[kMaxServerPacket];
  PacketWriter online(body, sizeof body);
  layout::write_online_message(online, {m.sender, m.type, m.text});
  delivery_->send_sequenced(*to, server_cmd::online_message, online, id);
}

Peer* Server::find_peer(const Endpoint& endpoint) {
  auto it = peers_.find(endpoint);
  return it == peers_.end() ? nullptr : &it->second;
}

Peer* Server::find_session(const Endpoint& endpoint, Uin uin) {
  if (Peer* own = find_peer(endpoint); own != nullptr && own->uin == uin) return own;
  auto it = waiting_.find(endpoint);
  return it != waiting_.end() && it->second.uin == uin ? &it->second : nullptr;
}

Peer* Server::online_peer(Uin uin) {
  auto it = online_.find(uin);
  return it == online_.end() ? nullptr : it->second;
}

}  // namespace dovetel::server
