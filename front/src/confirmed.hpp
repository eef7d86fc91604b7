// Confirmed mode (-c): login and messages with acknowledged sending. Up to
// 16 messages are in flight at once; each goes out once and again until the
// server confirms it or it is given up. The run ends as soon as every
// message has its outcome and the server's series of stored messages, if
// it began one, has ended; then an optional quiet period, the logout, a
// line per message and a summary.
#pragma once

namespace dovetel::front {

struct Run;

// Messages in flight at once.
inline constexpr int kMaxMessagesInFlight = 16;

// Exit status when the run went through but not every message was
// confirmed.
inline constexpr int kExitUnconfirmed = 2;

// Logs in, sends, reports and ends the program: 0 when every message was
// confirmed, 2 when some was not, 255 for a login time-out, a lost
// connection or a file that could not be written.
[[noreturn]] void run_confirmed(Run& run);

// For a run that ends before it could send: a line for every entry, the
// summary, every entry to the --unconfirmed file; ends the program with the
// failure status.
[[noreturn]] void end_confirmed_run_early(Run& run);

}  // namespace dovetel::front
