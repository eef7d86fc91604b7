// The session's sockets, as the rest of the library closes them, and the
// host lookup they share.
#pragma once

#include <netinet/in.h>

namespace dovetel {

// Closes udp_socket if the library opened it and has not closed it yet.
void close_udp_socket();
// The connection to the server is gone: "Connection terminated" at level 1,
// on_disconnected, and the UDP socket closed.
void report_lost_connection();
// The same for proxy_socket.
void close_proxy_socket();

// A dotted address first, then a name lookup (IPv4 only).
bool resolve_ipv4(const char* host, in_addr* out);

}  // namespace dovetel
