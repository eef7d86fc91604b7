// One run of the program: its settings, its message list, the session it
// sends on and how far it got. The parts of a run (settings, message file,
// the default and the confirmed way of sending, arriving messages) work on
// the one Run they are given.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "dovetel/session.hpp"
#include "message_file.hpp"
#include "settings.hpp"

namespace dovetel::front {

struct Run {
  SenderSettings settings;
  std::vector<MessageEntry> messages;
  // The session the run sends on: the library's default session.
  Session& session;
  // Set once the server has accepted the login.
  bool logged_in = false;
  // Set when an arriving message could not be saved to the inbox; the run
  // then ends with the failure status.
  bool inbox_failed = false;
  // Messages that arrived so far, and those of them the server had stored:
  // what confirmed mode counts as the server's progress.
  std::size_t arrivals = 0;
  std::size_t stored_arrivals = 0;
  // Entries of the message list sent so far (the default mode).
  std::size_t sent = 0;
  // When the run must end, whatever the server sends; nothing when it is
  // unbounded. Set once the run connects.
  std::optional<Clock::time_point> deadline;

  explicit Run(Session& on) : session(on) {}
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // "host:port" of the server, or "[v6]:port", for messages that name it.
  std::string server_name() const;
};

// Installs the program's hook handlers into the run's session: progress and
// log lines, the end of the connection, authorization requests, and every
// arriving message.
void install_hooks(Run& run);

// Explains, after "Connection to server lost. Exiting.", how the connection
// ended: a login refused, a session ended by the server, or a server that
// refused the connection or cannot be reached; each names the server.
void report_connection_end(const Run& run, ConnectionStatus how);

// The default way of sending: each message once with its copies, then a
// drain of the server's traffic until it is quiet for the quiet period.
// Waits until the login is confirmed; after 5 seconds spent waiting
// without that, ends the program.
void wait_for_login(Run& run);
// Sends every entry of the message list, draining after each one.
void send_messages(Run& run);
// Handles the server's datagrams until it has been silent for the quiet
// period (5 seconds unless set).
void getResponses(Run& run);

// The line that says the run's time-out ran out, on standard error.
void print_time_out(const Run& run);
// The run's time-out ran out in the default mode: its line; then it logs
// out and ends with the status for messages not all confirmed, or with the
// failure status before the login.
void report_time_out(const Run& run);

// The whole run; never returns.
[[noreturn]] void run(int argc, char** argv);

}  // namespace dovetel::front
