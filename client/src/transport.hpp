// A session's sockets as the rest of the library uses them: one datagram
// each way, copies in one batch, closing, and the host lookup they share.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <system_error>

#include "dovetel/client.hpp"

namespace dovetel::detail {

// Opens the UDP socket and fixes its peer (the relay's, through a proxy);
// returns the socket, or -1 after a level-1 line with the reason in *why.
int connect_server(ClientSession& s, const char* host, int port, std::error_code* why = nullptr);
// Closes both sockets; the end of the connection is not reported.
void disconnect_server(ClientSession& s);

// One datagram each way on `socket`, through the relay when the proxy is
// enabled. See send_packet and receive_packet in the public header.
ssize_t send_packet(ClientSession& s, int socket, const std::uint8_t* data, std::size_t length);
ssize_t receive_packet(ClientSession& s, int socket, std::uint8_t* buffer, std::size_t length,
                       int flags = 0);

// `copies` identical datagrams on the UDP socket, handed over in one
// sendmmsg where possible. Returns the result of the last copy. A copy
// refused because the server's address no longer answers stops the rest;
// error_number then holds that errno, otherwise the errno of the last copy
// (0 when it went out).
ssize_t send_packet_copies(ClientSession& s, const std::uint8_t* data, std::size_t length,
                           int copies, int& error_number);

// Errors a connected UDP socket reports after the network answered an
// earlier datagram with "nobody there". Whichever call comes first, read or
// write, takes the error off the socket.
inline bool peer_is_gone(int error) {
  return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH;
}

// Closes udp_socket if the library opened it and has not closed it yet.
void close_udp_socket(ClientSession& s);
// The same for proxy_socket.
void close_proxy_socket(ClientSession& s);
// The connection to the server is gone: "Connection terminated" at level 1,
// on_disconnected, and the UDP socket closed. Reported once: later calls
// change nothing.
void report_lost_connection(ClientSession& s);
// Whether the end of the last connection has been reported already: the
// UDP socket is closed and the connection was lost or ended.
inline bool end_reported(const ClientSession& s) {
  return !s.udp_open &&
         (s.connection_end == ConnectionStatus::lost || s.connection_end == ConnectionStatus::ended);
}
// The end of a connection, however it came: the socket closed, what was in
// flight dropped, and `how` remembered for later calls.
void end_connection(ClientSession& s, ConnectionStatus how);
// Both disconnect hooks.
void notify_disconnected(ClientSession& s, ConnectionStatus how);

// A dotted address first, then a name lookup (IPv4 only).
bool resolve_ipv4(const char* host, in_addr* out);

}  // namespace dovetel::detail
