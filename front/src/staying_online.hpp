// The online modes: --listen stays connected after the message file and
// shows what arrives; --follow sends each entry of a stream as soon as it
// is complete. Both run on an OnlineLink (online_link.hpp): they send with
// confirmation, keep the connection alive, and reconnect after a lost
// connection, a server that stops answering or a server restart, sending
// again what was in flight. --retry-connect N ends the run after N failed
// attempts in a row; a login the server refuses on the first connection
// ends it at once.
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

#include "online_link.hpp"
#include "run.hpp"

namespace dovetel::front {

inline constexpr Clock::duration kFinishBound = std::chrono::seconds(10);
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

}  // namespace dovetel::front
