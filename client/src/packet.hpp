// Building and sending client packets on a session's connection.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <system_error>

#include "dovetel/client.hpp"
#include "dovetel/errors.hpp"
#include "dovetel/wire.hpp"

namespace dovetel::detail {

// What one operation sent: the result of its last write (-1 when nothing was
// written), the sequence number it took (0 when it took none), and why it
// failed.
struct Sent {
  ssize_t written = -1;
  std::uint16_t sequence = 0;
  std::error_code error;
};

// A packet refused before a number was taken.
inline Sent refused(errc why) { return Sent{-1, 0, make_error_code(why)}; }

// Takes the current client sequence number and advances the counter
// (65535 is followed by 0). The number is used up whatever happens next.
std::uint16_t take_sequence(ClientSession& s);

// Writes the 10-byte client header: version, command, sequence, own UIN.
void write_header(const ClientSession& s, PacketWriter& out, std::uint16_t command,
                  std::uint16_t sequence);

// Sends a finished packet once on the session's UDP socket. Returns -1
// without writing (errno 0) when the packet overflowed its buffer or the
// library has no open UDP socket. A write refused because the server's
// address no longer answers is a lost connection, handled as a failed read
// is: a plain message goes out six times, and the write after the first copy
// would otherwise take the error that the next read needs to see it.
ssize_t send_to_server(ClientSession& s, const PacketWriter& packet);
ssize_t send_bytes_to_server(ClientSession& s, const std::uint8_t* data, std::size_t size);
// The same without the lost-connection rule, for requests sent before there
// is a session, where a refused write only means no answer.
ssize_t send_once(ClientSession& s, const PacketWriter& packet);
// `copies` identical datagrams handed to the system in one call where it
// can; each still leaves as its own datagram. The lost-connection rule
// holds as for send_to_server. The result of the last copy.
ssize_t send_copies(ClientSession& s, const PacketWriter& packet, int copies);

// Why a session without an open socket cannot send.
std::error_code connection_error(const ClientSession& s);
// The outcome of a send that returned written, with the errno it left.
Sent outcome(const ClientSession& s, ssize_t written, std::uint16_t sequence, int error_number);

// Sends a packet that the server acknowledges. With acknowledged sending on
// (and the command one that is tracked) it goes out once and waits in the
// in-flight table to be sent again; otherwise it goes out `copies` times and
// is forgotten.
Sent send_command(ClientSession& s, const PacketWriter& packet, std::uint16_t command,
                  std::uint16_t sequence, int copies = 1);
// With acknowledged sending on, whether a tracked packet could still be
// taken; when not, it has logged a level-2 line naming `what`. Checked before
// a number is taken, so a refused packet uses none.
bool room_in_flight(ClientSession& s, std::uint16_t command, const char* what);

}  // namespace dovetel::detail
