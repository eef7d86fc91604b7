// The connection to the server: connecting, datagrams each way, closing.
#include "transport.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "dovetel/errors.hpp"
#include "log.hpp"
#include "connector.hpp"
#include "global_layer.hpp"
#include "resolver.hpp"
#include "socks5.hpp"
#include "socks5_relay.hpp"
#include "timers.hpp"

namespace dovetel::detail {

bool peer_is_gone(std::error_code error) {
  return error == std::errc::connection_refused || error == std::errc::host_unreachable ||
         error == std::errc::network_unreachable;
}

int connection_fd(const SessionState& s) {
  if (!s.udp_open) return -1;
  return s.transport ? s.transport->fd() : s.udp_socket;
}

void close_proxy_socket(SessionState& s) {
  if (s.proxy_open) {
    close(s.proxy_socket);
    s.proxy_open = false;
    ++s.descriptors_closed;
  }
  // The number may be reused by the next descriptor the process opens.
  s.proxy_socket = -1;
}

void close_udp_socket(SessionState& s) {
  if (s.udp_open && !s.transport) close(s.udp_socket);
  if (s.udp_open) ++s.descriptors_closed;
  s.transport.reset();
  s.udp_open = false;
  s.udp_socket = -1;
  s.logged_in = false;
  s.login_pending = false;
  s.registration_pending = false;
}

void end_connection(SessionState& s, ConnectionStatus how, std::error_code reason) {
  close_udp_socket(s);
  s.connection_end = how;
  s.end_reason = reason;
  s.in_flight.clear();
  s.in_flight.release_if_empty();
}

void notify_disconnected(SessionState& s) {
  if (s.hooks.on_disconnected) s.hooks.on_disconnected(DisconnectEvent{s.connection_end, s.end_reason});
}

void report_lost_connection(SessionState& s, std::error_code reason) {
  if (end_reported(s)) return;
  log_text(s, 1, "Connection terminated\n");
  // Closed before the hooks run, so that a hook that looks finds the end
  // already in place, and one that exits leaves nothing half done.
  end_connection(s, ConnectionStatus::lost,
                 reason ? reason : make_error_code(errc::connection_lost));
  notify_disconnected(s);
}

void attach_transport(SessionState& s, std::unique_ptr<DatagramTransport> transport) {
  disconnect_server(s);
  s.connection_end = ConnectionStatus::closed;
  s.end_reason = {};
  s.transport = std::move(transport);
  s.udp_socket = s.transport->fd();
  s.udp_open = true;
  s.own_address = kLoopbackBytes;
  s.own_port = htons(s.transport->local_port());
}

void disconnect_server(SessionState& s) {
  cancel_connect(s);
  close_udp_socket(s);
  s.in_flight.clear();
  s.in_flight.release_if_empty();
  // The proxy connection too, whether or not the proxy is still enabled:
  // a connection left open would keep its relay alive.
  close_proxy_socket(s);
}

std::error_code send_datagram(SessionState& s, const std::uint8_t* data, std::size_t size) {
  if (!s.udp_open) return make_error_code(errc::not_connected);
  if (s.transport) return s.transport->send(data, size);
  if (s.proxy.enabled) return send_relayed(s, s.udp_socket, data, size);
  for (;;) {
    if (write(s.udp_socket, data, size) >= 0) return {};
    if (errno != EINTR) return last_system_error();
  }
}

namespace {

// Copies one at a time, from copy `first` on, as the global API always sent
// them.
std::error_code send_one_by_one(SessionState& s, const std::uint8_t* data, std::size_t size,
                                int first, int copies, std::error_code last) {
  for (int i = first; i < copies; ++i) {
    last = send_datagram(s, data, size);
    if (peer_is_gone(last)) return last;
  }
  return last;
}

}  // namespace

std::error_code send_datagram_copies(SessionState& s, const std::uint8_t* data, std::size_t size,
                                     int copies) {
  constexpr int kMaxCopies = 8;
  if (!s.udp_open) return make_error_code(errc::not_connected);
  if (s.transport || copies > kMaxCopies) return send_one_by_one(s, data, size, 0, copies, {});
  std::array<std::uint8_t, kRelayStagingSize> staging;
  const std::uint8_t* datagram = data;
  std::size_t length = size;
  if (s.proxy.enabled) {
    length = frame_for_relay(s.proxy.server, data, size, staging.data());
    // A packet the relay cannot carry is refused copy by copy, each with
    // its line, as single sends refuse it.
    if (length == 0) return send_one_by_one(s, data, size, 0, copies, {});
    datagram = staging.data();
  }
  std::array<iovec, kMaxCopies> parts;
  std::array<mmsghdr, kMaxCopies> messages{};
  for (int i = 0; i < copies; ++i) {
    parts[i] = iovec{const_cast<std::uint8_t*>(datagram), length};
    messages[i].msg_hdr.msg_iov = &parts[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  int handed = -1;
  do {
    handed = sendmmsg(s.udp_socket, messages.data(), static_cast<unsigned>(copies), 0);
  } while (handed < 0 && errno == EINTR);
  if (handed == copies) return {};
  if (handed <= 0) {
    // The first copy failed, with its error in hand.
    const std::error_code first = last_system_error();
    if (peer_is_gone(first)) return first;
    return send_one_by_one(s, data, size, 1, copies, first);
  }
  // A copy after the first failed, and sendmmsg does not say why: most
  // likely the network's refusal of an earlier copy, which that failure took
  // off the socket. The rest go out one by one, where the next refusal shows.
  return send_one_by_one(s, data, size, handed, copies, {});
}

Arrival receive_datagram(SessionState& s, std::uint8_t* buffer, std::size_t capacity,
                         std::size_t& size, bool wait, std::error_code& error) {
  error = {};
  size = 0;
  if (!s.udp_open) {
    error = make_error_code(errc::not_connected);
    return Arrival::failed;
  }
  if (s.transport) {
    std::size_t whole = 0;
    error = s.transport->receive(buffer, capacity, whole);
    if (error == std::errc::operation_would_block || error == std::errc::resource_unavailable_try_again) {
      error = {};
      return Arrival::nothing;
    }
    if (error) return Arrival::failed;
    // A longer datagram arrives cut to the buffer, as from a socket.
    size = std::min(whole, capacity);
    return Arrival::datagram;
  }
  const int flags = wait ? 0 : MSG_DONTWAIT;
  for (;;) {
    ssize_t n = 0;
    if (s.proxy.enabled) {
      const RelayRead r = receive_relayed(s, s.udp_socket, buffer, capacity, flags, n);
      if (r == RelayRead::dropped) return Arrival::dropped;
    } else {
      n = recv(s.udp_socket, buffer, capacity, flags);
    }
    if (n >= 0) {
      size = static_cast<std::size_t>(n);
      return Arrival::datagram;
    }
    if (errno == EINTR) continue;
    if (!wait && (errno == EAGAIN || errno == EWOULDBLOCK)) return Arrival::nothing;
    error = last_system_error();
    return Arrival::failed;
  }
}

}  // namespace dovetel::detail

namespace dovetel::detail {

std::error_code set_name_servers(SessionState& s, const char* servers) {
  const std::string_view list = servers != nullptr ? servers : "";
  // Checked as the resolver will take it, on a resolver of its own.
  Resolver check;
  if (std::error_code e = check.set_servers(list)) return e;
  s.name_servers = list;
  return {};
}

void set_socket_watcher(SessionState& s, Session::SocketWatcher watcher) {
  s.socket_watcher = std::move(watcher);
  // A new watcher hears of every descriptor from the start.
  s.watched_count = 0;
  tell_socket_watcher(s);
}

ConnectionStatus status(const SessionState& s) {
  if (s.udp_open) return ConnectionStatus::alive;
  if (connecting(s)) return ConnectionStatus::connecting;
  return s.connection_end == ConnectionStatus::connecting ? ConnectionStatus::closed
                                                          : s.connection_end;
}

std::size_t sockets(const SessionState& s, Session::SocketInterest* out, std::size_t capacity) {
  std::size_t n = 0;
  const auto add = [&](int fd, bool read, bool write) {
    if (fd >= 0 && n < capacity) out[n++] = Session::SocketInterest{fd, read, write};
  };
  add(connection_fd(s), true, false);
  if (s.proxy_open) add(s.proxy_socket, true, false);
  for_each_connect_socket(s, add);
  return n;
}

void tell_socket_watcher(SessionState& s) {
  if (!s.socket_watcher) return;
  std::array<Session::SocketInterest, Session::kMaxSockets> now{};
  const std::size_t count = sockets(s, now.data(), now.size());
  const auto find = [](const Session::SocketInterest* from, std::size_t n, int fd) {
    for (std::size_t i = 0; i < n; ++i) {
      if (from[i].fd == fd) return &from[i];
    }
    return static_cast<const Session::SocketInterest*>(nullptr);
  };
  // After a close, every descriptor is told again: its number may be a new
  // descriptor's now.
  const bool reopened = s.descriptors_closed != s.watched_at_closed;
  bool changed = reopened || count != s.watched_count;
  for (std::size_t i = 0; i < count && !changed; ++i) {
    const Session::SocketInterest* old = find(s.watched.data(), s.watched_count, now[i].fd);
    changed = old == nullptr || old->read != now[i].read || old->write != now[i].write;
  }
  if (!changed) return;
  // Copies, so that a watcher that calls into the session sees a record
  // already up to date.
  const std::array<Session::SocketInterest, Session::kMaxSockets> before = s.watched;
  const std::size_t before_count = s.watched_count;
  s.watched = now;
  s.watched_count = static_cast<std::uint8_t>(count);
  s.watched_at_closed = s.descriptors_closed;
  const Session::SocketWatcher watcher = s.socket_watcher;
  for (std::size_t i = 0; i < before_count; ++i) {
    if (reopened || find(now.data(), count, before[i].fd) == nullptr) {
      watcher(before[i].fd, false, false);
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    const Session::SocketInterest* old = find(before.data(), before_count, now[i].fd);
    if (reopened || old == nullptr || old->read != now[i].read || old->write != now[i].write) {
      watcher(now[i].fd, now[i].read, now[i].write);
    }
  }
}

}  // namespace dovetel::detail
