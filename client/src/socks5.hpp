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
// The proxy settings and their end (see set_proxy in the public header).
// Returns false when the settings were refused.
bool set_proxy(SessionState& s, const char* host, std::uint16_t port, int use_auth,
               const char* user, const char* password);
// Without waiting: whether the proxy's connection has ended. When it has,
// both sockets are closed and the end is reported once.
void check_proxy_connection(SessionState& s);

}  // namespace dovetel::detail
