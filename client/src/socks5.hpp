// The SOCKS5 path: the UDP association negotiated over TCP, and the prefix
// that every relayed datagram carries.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace dovetel {

// Opens proxy_socket, negotiates a UDP association for the session's bound
// port and returns the relay's address. On failure it has logged one
// level-1 line and returns nothing.
std::optional<sockaddr_in> negotiate_udp_association();

// One datagram through the relay: the prefix added in front, or checked
// and taken off.
ssize_t send_relayed(int socket, const std::uint8_t* data, std::size_t length);
ssize_t receive_relayed(int socket, std::uint8_t* buffer, std::size_t length);

}  // namespace dovetel
