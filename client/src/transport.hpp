// The session's sockets, as the rest of the library closes them.
#pragma once

namespace dovetel {

// Closes udp_socket if the library opened it and has not closed it yet.
void close_udp_socket();

}  // namespace dovetel
