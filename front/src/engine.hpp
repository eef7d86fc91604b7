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

#include <chrono>
#include <cstdint>

#include "run.hpp"

namespace dovetel::front {

// Messages in flight at once in confirmed mode.
inline constexpr int kMaxMessagesInFlight = 16;
// Only time spent waiting for the login reply counts; in confirmed mode
// the login goes out again within it.
inline constexpr Clock::duration kLoginBudget = std::chrono::seconds(5);

// The hooks every mode has: the login, the library's log lines, and what
// arrives (an authorization request is granted, then shown and saved).
void install_run_hooks(Run& run);

// Confirmed mode's resends: the first after 200 ms (before a round trip has
// been measured), then after the measured time-out, doubled each time up to
// a second. A lost login is sent again six times within its budget; a
// message is given up after eight sends.
RetryPolicy confirmed_retry();

// Sends the entry (cut to what one message carries, as the message file's
// warnings said) with `tag`, and prints its "Sending" line; false when it
// could not go out.
bool send_entry(Run& run, const MessageEntry& entry, std::uint64_t tag);

// Connects the run's session to the server and sends the messages; returns
// the exit status.
int send_all(Run& run);

}  // namespace dovetel::front
