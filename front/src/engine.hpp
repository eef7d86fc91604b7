// The run's one engine, on the run's session, clock and environment: the
// connection, the login, the messages and every wait, in both modes.
//
// The default mode sends each message once with its copies (six, no
// resends), then drains the server's traffic until it has been quiet for
// the quiet period; once more after the last one.
//
// Confirmed mode (-c) sends with acknowledgement: up to 16 messages are in
// flight at once, and each goes out once and again until the server
// confirms it or it is given up. The run ends as soon as every message has
// its outcome and the server's series of stored messages, if it began one,
// has ended; then an optional quiet period, the logout, a line per message
// and a summary.
#pragma once

#include "run.hpp"

namespace dovetel::front {

// Messages in flight at once in confirmed mode.
inline constexpr int kMaxMessagesInFlight = 16;

// Connects the run's session to the server and sends the messages; returns
// the exit status.
int send_all(Run& run);

}  // namespace dovetel::front
