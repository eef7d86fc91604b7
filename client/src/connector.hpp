// Opening a session's connection without waiting: the proxy's name looked
// up and the UDP association negotiated with it (when a proxy is set), the
// server's name looked up, the UDP socket connected. Each step advances
// when its descriptors are ready or its deadline comes, from process() and
// on_timer(); a blocking form loops over them for the calls that wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <system_error>

#include "session_state.hpp"

namespace dovetel::detail {

// Starts connecting. A numeric address without a proxy connects at once.
// An error when it failed at once, after its level-1 line, with nothing
// left open; otherwise the connection is open, or the status is connecting
// and the outcome comes through on_connected or on_disconnected.
std::error_code start_connect(SessionState& s, const char* host, int port);
// Connects and waits until the connection is open or has failed: the
// error, after its level-1 line, with nothing left open, or with the UDP
// socket left open (unconnected) when `keep_socket` asks for the global
// API's way.
std::error_code connect_and_wait(SessionState& s, const char* host, int port,
                                 bool keep_socket = false);
// Whether a connection is being made.
bool connecting(const SessionState& s);
// Advances the attempt as far as it goes without waiting: reads and writes
// what its descriptors allow and ends steps whose deadline has passed.
void advance_connect(SessionState& s);
// The deadline of the step under way; Clock::time_point::max() when none.
Clock::time_point connect_deadline(const SessionState& s);
// Calls visit(fd, read, write) for each descriptor the attempt waits on.
template <typename Visit>
void for_each_connect_socket(const SessionState& s, Visit&& visit);
// Gives the attempt up, closing what it opened; nothing is reported.
void cancel_connect(SessionState& s);

// The attempt's descriptors, at most this many.
inline constexpr std::size_t kMaxConnectSockets = 6;
struct ConnectSocket {
  int fd = -1;
  bool read = false;
  bool write = false;
};
std::size_t connect_sockets(const SessionState& s, ConnectSocket* out, std::size_t capacity);

template <typename Visit>
void for_each_connect_socket(const SessionState& s, Visit&& visit) {
  ConnectSocket sockets[kMaxConnectSockets];
  const std::size_t n = connect_sockets(s, sockets, kMaxConnectSockets);
  for (std::size_t i = 0; i < n; ++i) visit(sockets[i].fd, sockets[i].read, sockets[i].write);
}

}  // namespace dovetel::detail
