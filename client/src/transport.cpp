// The UDP socket to the server: connecting, one datagram each way, closing.
#include "transport.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "dovetel/client.hpp"
#include "log.hpp"
#include "socks5.hpp"

namespace dovetel {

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

void close_proxy_socket() {
  if (session.proxy_open) {
    close(session.proxy_socket);
    session.proxy_open = false;
  }
}

void close_udp_socket() {
  if (session.udp_open) {
    close(session.udp_socket);
    session.udp_open = false;
  }
}

void report_lost_connection() {
  log_text(1, "Connection terminated\n");
  if (session.hooks.on_disconnected) session.hooks.on_disconnected();
  close_udp_socket();
}

int connect_server(const char* host, int port) {
  // One UDP socket per session: a socket left from an earlier connection
  // would otherwise leak.
  close_udp_socket();
  session.udp_socket = socket(AF_INET, SOCK_DGRAM, 0);
  if (session.udp_socket < 0) {
    log_text(1, "Socket creation failed\n");
    return -1;
  }
  session.udp_open = true;
  log_text(4, "Socket created attempting to connect\n");

  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = 0;
  if (bind(session.udp_socket, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    log_text(1, "Can't bind socket to free port\n");
    return -1;
  }
  socklen_t len = sizeof local;
  getsockname(session.udp_socket, reinterpret_cast<sockaddr*>(&local), &len);
  session.proxy.bound_port = local.sin_port;

  std::optional<sockaddr_in> relay;
  if (session.proxy.enabled) {
    relay = negotiate_udp_association();
    if (!relay) return -1;
  }

  in_addr server{};
  if (host == nullptr || !resolve_ipv4(host, &server)) {
    log_format(1, kHostLogLineSize, "Can't find hostname: %s\n", host != nullptr ? host : "");
    close_proxy_socket();
    return -1;
  }

  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr = server;
  peer.sin_port = htons(static_cast<std::uint16_t>(port));
  if (relay) {
    // The relay is the datagrams' peer; the server is named in each prefix.
    session.proxy.server_ip = server.s_addr;
    session.proxy.server_port = peer.sin_port;
    peer = *relay;
  }
  if (connect(session.udp_socket, reinterpret_cast<sockaddr*>(&peer), sizeof peer) < 0) {
    log_text(1, "Connection refused\n");
    close_proxy_socket();
    return -1;
  }

  len = sizeof local;
  getsockname(session.udp_socket, reinterpret_cast<sockaddr*>(&local), &len);
  session.own_address = local.sin_addr.s_addr;
  session.own_port = local.sin_port;
  return session.udp_socket;
}

void disconnect_server() {
  close_udp_socket();
  // The proxy connection too, whether or not the proxy is still enabled:
  // a connection left open would keep its relay alive.
  close_proxy_socket();
}

ssize_t send_packet(int socket, const std::uint8_t* data, std::size_t length) {
  if (session.proxy.enabled) return send_relayed(socket, data, length);
  return write(socket, data, length);
}

ssize_t receive_packet(int socket, std::uint8_t* buffer, std::size_t length) {
  if (session.proxy.enabled) return receive_relayed(socket, buffer, length);
  return read(socket, buffer, length);
}

}  // namespace dovetel
