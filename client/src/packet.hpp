// Building and sending client packets on a session's connection.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <system_error>

#include "dovetel/errors.hpp"
#include "dovetel/wire.hpp"
#include "session_state.hpp"

namespace dovetel::detail {

// What one operation sent: the bytes of its last datagram (-1 when nothing
// went out), the sequence number it took (0 when it took none), and why it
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
std::uint16_t take_sequence(SessionState& s);

// Writes the 10-byte client header: version, command, sequence, own UIN.
void write_header(const SessionState& s, PacketWriter& out, std::uint16_t command,
                  std::uint16_t sequence);

// Sends a finished packet once. A packet that overflowed its buffer is
// refused (too_long) without a write. A write refused because the server's
// address no longer answers is a lost connection, handled as a failed read
// is: a plain message goes out six times, and the write after the first copy
// would otherwise take the error that the next read needs to see it.
std::error_code send_to_server(SessionState& s, const PacketWriter& packet);
std::error_code send_bytes_to_server(SessionState& s, const std::uint8_t* data, std::size_t size);
// The same without the lost-connection rule, for requests sent before there
// is a session, where a refused write only means no answer.
std::error_code send_once(SessionState& s, const std::uint8_t* data, std::size_t size);
// `copies` identical datagrams handed to the system in one call where it
// can; each still leaves as its own datagram. The lost-connection rule holds
// as for send_to_server.
std::error_code send_copies(SessionState& s, const PacketWriter& packet, int copies);

// Why a session without an open connection cannot send.
std::error_code connection_error(const SessionState& s);
// The outcome of a packet of `size` bytes whose send gave `error`.
Sent outcome(const SessionState& s, std::error_code error, std::uint16_t sequence,
             std::size_t size);

// Sends a packet that the server acknowledges. With acknowledged sending on
// (and the command one that is tracked) it goes out once and waits in the
// in-flight table to be sent again, named by `operation` and `tag`;
// otherwise it goes out `copies` times and is forgotten.
Sent send_command(SessionState& s, const PacketWriter& packet, std::uint16_t command,
                  std::uint16_t sequence, Operation operation, std::uint64_t tag = 0,
                  int copies = 1);
// With acknowledged sending on, whether a tracked packet could still be
// taken; when not, it has logged a level-2 line naming `what`. Checked before
// a number is taken, so a refused packet uses none.
bool room_in_flight(SessionState& s, std::uint16_t command, const char* what);

}  // namespace dovetel::detail
