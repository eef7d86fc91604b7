// Building and sending client packets on the session's connection.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "dovetel/wire.hpp"

namespace dovetel {

// Takes the current client sequence number and advances the counter
// (65535 is followed by 0). The number is used up whatever happens next.
std::uint16_t take_sequence();

// Writes the 10-byte client header: version, command, sequence, own UIN.
void write_header(PacketWriter& out, std::uint16_t command, std::uint16_t sequence);

// Sends a finished packet once on the session's UDP socket. Returns -1
// without writing when the packet overflowed its buffer or the library has
// no open UDP socket. A write refused because the server's address no
// longer answers is a lost connection, handled as a failed read is: a
// plain message goes out six times, and the write after the first copy
// would otherwise take the error that the next read needs to see it.
ssize_t send_to_server(const PacketWriter& packet);
// The same without the lost-connection rule, for requests sent before there
// is a session, where a refused write only means no answer.
ssize_t send_once(const PacketWriter& packet);

}  // namespace dovetel
