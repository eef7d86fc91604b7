// A session's connection as the rest of the library uses it: datagrams each
// way (over the UDP socket, through the proxy's relay, or over a transport
// the application handed over), copies in one batch, and the end of the
// connection. Every result is an error code; nothing is handed on in errno.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <system_error>

#include "session_state.hpp"

namespace dovetel::detail {

// The connection runs over `transport` from now on.
void attach_transport(SessionState& s, std::unique_ptr<DatagramTransport> transport);
// Closes every socket, and gives up a connection being made; nothing is
// reported.
void disconnect_server(SessionState& s);

// The session's status: alive while a connection is open, connecting while
// one is being made, otherwise how the last one ended.
ConnectionStatus status(const SessionState& s);
// Every descriptor to watch now (at most `capacity`).
std::size_t sockets(const SessionState& s, Session::SocketInterest* out, std::size_t capacity);
// Tells the socket watcher, if any, how the descriptors changed since it was
// last told.
void tell_socket_watcher(SessionState& s);

// Whether a connection is open: the UDP socket, or a transport.
inline bool connection_open(const SessionState& s) { return s.udp_open; }
// The descriptor that is readable while a datagram waits; -1 when none.
int connection_fd(const SessionState& s);

// One datagram to the server. A datagram the relay cannot carry is refused
// with a level-2 line (message_size).
std::error_code send_datagram(SessionState& s, const std::uint8_t* data, std::size_t size);
// `copies` identical datagrams, handed to the system in one sendmmsg where
// it can. A copy refused because the server's address no longer answers
// stops the rest and gives that reason; otherwise the reason of the last
// copy, if it failed.
std::error_code send_datagram_copies(SessionState& s, const std::uint8_t* data, std::size_t size,
                                     int copies);

// What one read brought.
enum class Arrival {
  datagram,  // size bytes in the buffer
  nothing,   // none waits (only when not waiting)
  dropped,   // a datagram that was not the server's, or did not fit: logged, nothing to do
  failed,    // the read failed: error says why
};
// Reads one datagram of at most `capacity` bytes; with `wait`, waits for
// one (the UDP socket only).
Arrival receive_datagram(SessionState& s, std::uint8_t* buffer, std::size_t capacity,
                         std::size_t& size, bool wait, std::error_code& error);

// Errors after which the server's address no longer answers. Whichever call
// comes first on a connected UDP socket, read or write, takes the error.
bool peer_is_gone(std::error_code error);
// The errno of a failed system call as an error code.
inline std::error_code last_system_error() { return {errno, std::system_category()}; }

// Closes udp_socket (or drops the transport) if the library opened it and
// has not closed it yet.
void close_udp_socket(SessionState& s);
// The same for proxy_socket.
void close_proxy_socket(SessionState& s);
// The connection to the server is gone: "Connection terminated" at level 1,
// on_disconnected, and the connection closed. Reported once: later calls
// change nothing.
void report_lost_connection(SessionState& s, std::error_code reason);
// Whether the end of the last connection has been reported already: none
// is open and it was lost or ended.
inline bool end_reported(const SessionState& s) {
  return !s.udp_open &&
         (s.connection_end == ConnectionStatus::lost || s.connection_end == ConnectionStatus::ended);
}
// The end of a connection, however it came: the connection closed, what was
// in flight dropped, and how and why remembered for later calls.
void end_connection(SessionState& s, ConnectionStatus how, std::error_code reason);
// on_disconnected with what end_connection remembered.
void notify_disconnected(SessionState& s);

}  // namespace dovetel::detail
