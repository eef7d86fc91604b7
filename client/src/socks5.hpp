// The SOCKS5 path: the UDP association negotiated over TCP, and the prefix
// that every relayed datagram carries.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "dovetel/client.hpp"

namespace dovetel::detail {

// Opens proxy_socket, negotiates a UDP association for the session's bound
// port and returns the relay's address. On failure it has logged one
// level-1 line and returns nothing.
std::optional<sockaddr_in> negotiate_udp_association(ClientSession& s);

// One datagram through the relay: the prefix added in front, or checked
// and taken off.
ssize_t send_relayed(ClientSession& s, int socket, const std::uint8_t* data, std::size_t length);
ssize_t receive_relayed(ClientSession& s, int socket, std::uint8_t* buffer, std::size_t length,
                        int flags = 0);
// Writes the prefix and the packet (at most kMaxProxiedPacket bytes) to out,
// which holds kProxyPrefixSize + kMaxProxiedPacket bytes; returns the size.
std::size_t frame_for_relay(const ClientSession& s, const std::uint8_t* data, std::size_t length,
                            std::uint8_t* out);

// The proxy settings and their end (see set_proxy in the public header).
// Returns false when the settings were refused.
bool set_proxy(ClientSession& s, const char* host, std::uint16_t port, int use_auth,
               const char* user, const char* password);
// Without waiting: whether the proxy's connection has ended. When it has,
// both sockets are closed and the end is reported once.
void check_proxy_connection(ClientSession& s);

}  // namespace dovetel::detail
