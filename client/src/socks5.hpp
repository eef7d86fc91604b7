// The SOCKS5 path: the UDP association negotiated over TCP, and the prefix
// that every relayed datagram carries.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <system_error>

#include "session_state.hpp"

namespace dovetel::detail {

// Opens proxy_socket, negotiates a UDP association for the session's bound
// port and returns the relay's address. On failure it has logged one
// level-1 line and returns nothing.
std::optional<sockaddr_in> negotiate_udp_association(SessionState& s);

// One datagram through the relay, with the prefix added in front. A packet
// the relay cannot carry is refused with a level-2 line (message_size).
std::error_code send_relayed(SessionState& s, int socket, const std::uint8_t* data,
                             std::size_t length);
// One datagram from the relay, its prefix checked and taken off: the
// payload's size in n. Dropped (with a level-2 line) when it does not come
// from the server or does not fit; failed with n the read's result less the
// prefix, and errno set.
enum class RelayRead { datagram, dropped, failed };
RelayRead receive_relayed(SessionState& s, int socket, std::uint8_t* buffer, std::size_t length,
                          int flags, ssize_t& n);
// Writes the prefix and the packet (at most kMaxProxiedPacket bytes) to out,
// which holds kProxyPrefixSize + kMaxProxiedPacket bytes; returns the size.
std::size_t frame_for_relay(const SessionState& s, const std::uint8_t* data, std::size_t length,
                            std::uint8_t* out);

// The proxy settings and their end (see set_proxy in the public header).
// Returns false when the settings were refused.
bool set_proxy(SessionState& s, const char* host, std::uint16_t port, int use_auth,
               const char* user, const char* password);
// Without waiting: whether the proxy's connection has ended. When it has,
// both sockets are closed and the end is reported once.
void check_proxy_connection(SessionState& s);

}  // namespace dovetel::detail
