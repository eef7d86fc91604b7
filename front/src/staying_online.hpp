// The online modes: --listen stays connected after the message file and
// shows what arrives; --follow sends each entry of a stream as soon as it
// is complete. Both send with confirmation (at most 16 messages in flight),
// keep the connection alive, and do not end on a lost connection, a server
// that stops answering or a server restart: they reconnect, log in again
// and send again what was in flight.
//
// Reconnecting: the first wait is a second, doubled after each failed
// attempt up to a minute, each one a random length between half and all of
// that; --retry-connect N ends the run after N failed attempts in a row.
// A login the server refuses on the first connection ends the run at once.
//
// The run ends on SIGINT, SIGTERM or SIGHUP: what is in flight is given
// kFinishBound to be confirmed, then the logout, a line for every message
// without its outcome, and the summary. Without --listen it also ends at
// the end of the stream, once every entry has its outcome or no
// confirmation came for kFinishBound.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "run.hpp"

namespace dovetel::front {

inline constexpr Clock::duration kFinishBound = std::chrono::seconds(10);
inline constexpr Clock::duration kFirstReconnectWait = std::chrono::seconds(1);
inline constexpr Clock::duration kLongestReconnectWait = std::chrono::seconds(60);
// A regular file being followed is looked at again this often once its end
// is reached.
inline constexpr Clock::duration kFollowInterval = std::chrono::milliseconds(250);
// Entries read and not sent yet: reading pauses while this many wait (a
// pipe's writer then waits too), so a server that is away does not make
// the run hold the whole stream.
inline constexpr std::size_t kMaxWaitingEntries = 4096;

// The whole online run after the settings and (for --listen) the message
// file: returns the exit status.
int stay_online(Run& run);

// The wait before reconnect attempt `attempt` (from 1) with `random` to
// spread it: between half and all of a second doubled attempt - 1 times,
// at most kLongestReconnectWait.
Clock::duration reconnect_wait(int attempt, std::uint32_t random);

}  // namespace dovetel::front
