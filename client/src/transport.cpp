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
#include "global_layer.hpp"
#include "socks5.hpp"
#include "timers.hpp"

namespace dovetel::detail {

bool resolve_ipv4(const char* host, std::uint32_t& address) {
  const in_addr_t dotted = inet_addr(host);
  if (dotted != INADDR_NONE) {
    address = dotted;
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return false;
  address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(found);
  return true;
}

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
  }
  // The number may be reused by the next descriptor the process opens.
  s.proxy_socket = -1;
}

void close_udp_socket(SessionState& s) {
  if (s.udp_open && !s.transport) close(s.udp_socket);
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

std::error_code connect_server(SessionState& s, const char* host, int port) {
  // One UDP socket per session: a socket left from an earlier connection
  // would otherwise leak.
  close_udp_socket(s);
  s.connection_end = ConnectionStatus::closed;
  s.end_reason = {};
  s.in_flight.clear();
  s.udp_socket = socket(AF_INET, SOCK_DGRAM, 0);
  if (s.udp_socket < 0) {
    const std::error_code reason = last_system_error();
    log_text(s, 1, "Socket creation failed\n");
    return reason;
  }
  s.udp_open = true;
  log_text(s, 4, "Socket created attempting to connect\n");

  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = 0;
  if (bind(s.udp_socket, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    const std::error_code reason = last_system_error();
    log_text(s, 1, "Can't bind socket to free port\n");
    return reason;
  }
  socklen_t len = sizeof local;
  getsockname(s.udp_socket, reinterpret_cast<sockaddr*>(&local), &len);
  s.proxy.bound_port = local.sin_port;

  std::optional<sockaddr_in> relay;
  if (s.proxy.enabled) {
    relay = negotiate_udp_association(s);
    if (!relay) return make_error_code(errc::proxy_failed);
  }

  std::uint32_t server = 0;
  if (host == nullptr || !resolve_ipv4(host, server)) {
    log_format(s, 1, kHostLogLineSize, "Can't find hostname: %s\n", host != nullptr ? host : "");
    close_proxy_socket(s);
    return make_error_code(errc::host_not_found);
  }

  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = server;
  peer.sin_port = htons(static_cast<std::uint16_t>(port));
  if (relay) {
    // The relay is the datagrams' peer; the server is named in each prefix.
    std::array<std::uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &server, 4);
    s.proxy.server = NetAddress::ipv4(bytes, static_cast<std::uint16_t>(port));
    peer = *relay;
  }
  if (connect(s.udp_socket, reinterpret_cast<sockaddr*>(&peer), sizeof peer) < 0) {
    const std::error_code reason = last_system_error();
    log_text(s, 1, "Connection refused\n");
    close_proxy_socket(s);
    return reason;
  }

  len = sizeof local;
  getsockname(s.udp_socket, reinterpret_cast<sockaddr*>(&local), &len);
  s.own_address = local.sin_addr.s_addr;
  s.own_port = local.sin_port;
  return {};
}

void disconnect_server(SessionState& s) {
  close_udp_socket(s);
  s.in_flight.clear();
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
  std::array<std::uint8_t, kProxyPrefixSize + kMaxProxiedPacket> staging;
  const std::uint8_t* datagram = data;
  std::size_t length = size;
  if (s.proxy.enabled) {
    // A packet the relay cannot carry is refused copy by copy, each with
    // its line, as single sends refuse it.
    if (size > kMaxProxiedPacket) return send_one_by_one(s, data, size, 0, copies, {});
    length = frame_for_relay(s, data, size, staging.data());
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
  s.name_servers = servers != nullptr ? servers : "";
  return {};
}

void set_socket_watcher(SessionState& s, Session::SocketWatcher watcher) {
  s.socket_watcher = std::move(watcher);
}

}  // namespace dovetel::detail
