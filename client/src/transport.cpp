// The UDP socket to the server: connecting, datagrams each way, closing.
#include "transport.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "dovetel/errors.hpp"
#include "log.hpp"
#include "socks5.hpp"
#include "timers.hpp"

namespace dovetel::detail {

// The server's host is always resolved here, also when a proxy relays the
// traffic: a dotted address first, then a name lookup (IPv4 only).
bool resolve_ipv4(const char* host, in_addr* out) {
  in_addr_t dotted = inet_addr(host);
  if (dotted != INADDR_NONE) {
    out->s_addr = dotted;
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return false;
  *out = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return true;
}

void close_proxy_socket(ClientSession& s) {
  if (s.proxy_open) {
    close(s.proxy_socket);
    s.proxy_open = false;
  }
  // The number may be reused by the next descriptor the process opens.
  s.proxy_socket = -1;
}

void close_udp_socket(ClientSession& s) {
  if (s.udp_open) {
    close(s.udp_socket);
    s.udp_open = false;
  }
  s.udp_socket = -1;
  s.logged_in = false;
  s.login_pending = false;
  s.registration_pending = false;
}

void end_connection(ClientSession& s, ConnectionStatus how) {
  close_udp_socket(s);
  s.connection_end = how;
  s.in_flight.clear();
}

void notify_disconnected(ClientSession& s, ConnectionStatus how) {
  if (s.hooks.on_disconnected) s.hooks.on_disconnected();
  if (s.event_hooks.on_disconnected) s.event_hooks.on_disconnected(how);
}

void report_lost_connection(ClientSession& s) {
  if (end_reported(s)) return;
  log_text(s, 1, "Connection terminated\n");
  // Closed before the hooks run, so that a hook that looks finds the end
  // already in place, and one that exits leaves nothing half done.
  end_connection(s, ConnectionStatus::lost);
  notify_disconnected(s, ConnectionStatus::lost);
}

int connect_server(ClientSession& s, const char* host, int port, std::error_code* why) {
  const auto fail = [why](std::error_code reason) {
    if (why != nullptr) *why = reason;
    return -1;
  };
  const auto system_error = [] { return std::error_code(errno, std::system_category()); };
  // One UDP socket per session: a socket left from an earlier connection
  // would otherwise leak.
  close_udp_socket(s);
  s.connection_end = ConnectionStatus::closed;
  s.in_flight.clear();
  s.udp_socket = socket(AF_INET, SOCK_DGRAM, 0);
  if (s.udp_socket < 0) {
    const std::error_code reason = system_error();
    log_text(s, 1, "Socket creation failed\n");
    return fail(reason);
  }
  s.udp_open = true;
  log_text(s, 4, "Socket created attempting to connect\n");

  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = 0;
  if (bind(s.udp_socket, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    const std::error_code reason = system_error();
    log_text(s, 1, "Can't bind socket to free port\n");
    return fail(reason);
  }
  socklen_t len = sizeof local;
  getsockname(s.udp_socket, reinterpret_cast<sockaddr*>(&local), &len);
  s.proxy.bound_port = local.sin_port;

  std::optional<sockaddr_in> relay;
  if (s.proxy.enabled) {
    relay = negotiate_udp_association(s);
    if (!relay) return fail(make_error_code(errc::proxy_failed));
  }

  in_addr server{};
  if (host == nullptr || !resolve_ipv4(host, &server)) {
    log_format(s, 1, kHostLogLineSize, "Can't find hostname: %s\n", host != nullptr ? host : "");
    close_proxy_socket(s);
    return fail(make_error_code(errc::host_not_found));
  }

  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr = server;
  peer.sin_port = htons(static_cast<std::uint16_t>(port));
  if (relay) {
    // The relay is the datagrams' peer; the server is named in each prefix.
    s.proxy.server_ip = server.s_addr;
    s.proxy.server_port = peer.sin_port;
    peer = *relay;
  }
  if (connect(s.udp_socket, reinterpret_cast<sockaddr*>(&peer), sizeof peer) < 0) {
    const std::error_code reason = system_error();
    log_text(s, 1, "Connection refused\n");
    close_proxy_socket(s);
    return fail(reason);
  }

  len = sizeof local;
  getsockname(s.udp_socket, reinterpret_cast<sockaddr*>(&local), &len);
  s.own_address = local.sin_addr.s_addr;
  s.own_port = local.sin_port;
  return s.udp_socket;
}

void disconnect_server(ClientSession& s) {
  close_udp_socket(s);
  s.in_flight.clear();
  // The proxy connection too, whether or not the proxy is still enabled:
  // a connection left open would keep its relay alive.
  close_proxy_socket(s);
}

ssize_t send_packet(ClientSession& s, int socket, const std::uint8_t* data, std::size_t length) {
  if (s.proxy.enabled) return send_relayed(s, socket, data, length);
  return write(socket, data, length);
}

ssize_t receive_packet(ClientSession& s, int socket, std::uint8_t* buffer, std::size_t length,
                       int flags) {
  if (s.proxy.enabled) return receive_relayed(s, socket, buffer, length, flags);
  return recv(socket, buffer, length, flags);
}

namespace {

// Copies one at a time, from copy `first` on, as the global API always sent
// them.
ssize_t send_one_by_one(ClientSession& s, const std::uint8_t* data, std::size_t length, int first,
                        int copies, ssize_t last, int& error_number) {
  for (int i = first; i < copies; ++i) {
    errno = 0;
    last = send_packet(s, s.udp_socket, data, length);
    error_number = last < 0 ? errno : 0;
    if (last < 0 && peer_is_gone(error_number)) return -1;
  }
  return last;
}

}  // namespace

ssize_t send_packet_copies(ClientSession& s, const std::uint8_t* data, std::size_t length,
                           int copies, int& error_number) {
  error_number = 0;
  constexpr int kMaxCopies = 8;
  std::array<std::uint8_t, kProxyPrefixSize + kMaxProxiedPacket> staging;
  const std::uint8_t* datagram = data;
  std::size_t size = length;
  if (s.proxy.enabled) {
    // A packet the relay cannot carry is refused copy by copy, each with
    // its line, as single sends refuse it.
    if (length > kMaxProxiedPacket) {
      return send_one_by_one(s, data, length, 0, copies, -1, error_number);
    }
    size = frame_for_relay(s, data, length, staging.data());
    datagram = staging.data();
  }
  if (copies > kMaxCopies) return send_one_by_one(s, data, length, 0, copies, -1, error_number);

  std::array<iovec, kMaxCopies> parts;
  std::array<mmsghdr, kMaxCopies> messages{};
  for (int i = 0; i < copies; ++i) {
    parts[i] = iovec{const_cast<std::uint8_t*>(datagram), size};
    messages[i].msg_hdr.msg_iov = &parts[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  int handed = -1;
  do {
    handed = sendmmsg(s.udp_socket, messages.data(), static_cast<unsigned>(copies), 0);
  } while (handed < 0 && errno == EINTR);
  const auto result_of = [&](const mmsghdr& m) {
    return static_cast<ssize_t>(m.msg_len) - static_cast<ssize_t>(size - length);
  };
  if (handed == copies) return result_of(messages[copies - 1]);
  if (handed <= 0) {
    // The first copy failed, with its error in hand.
    error_number = errno;
    if (peer_is_gone(error_number)) return -1;
    return send_one_by_one(s, data, length, 1, copies, -1, error_number);
  }
  // A copy after the first failed, and sendmmsg does not say why: most
  // likely the network's refusal of an earlier copy, which that failure took
  // off the socket. The rest go out one by one, where the next refusal shows.
  return send_one_by_one(s, data, length, handed, copies, result_of(messages[handed - 1]),
                         error_number);
}

}  // namespace dovetel::detail
