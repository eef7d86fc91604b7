// One run of the program: its settings, its message list, the session it
// sends on, where its lines go and how far it got. The parts of a run (the
// message file, sending, arriving messages) work on the one Run they are
// given.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "console.hpp"
#include "dovetel/session.hpp"
#include "message_file.hpp"
#include "run_environment.hpp"
#include "settings.hpp"

namespace dovetel::front {

// Exit status when the run went through but not every message was
// confirmed (confirmed mode), or the time-out ended it after the login.
inline constexpr int kExitUnconfirmed = 2;

struct Run {
  Run(const SenderSettings& with, Session& on, Console& to, RunEnvironment& in)
      : settings(with), session(on), console(to), environment(in), clock(in.clock()) {}
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  const SenderSettings& settings;
  Session& session;
  Console& console;
  RunEnvironment& environment;
  TimeSource clock;
  std::vector<MessageEntry> messages;

  // Set once the server has accepted the login.
  bool logged_in = false;
  // Set when an arriving message could not be saved to the inbox; the run
  // then ends with the failure status.
  bool inbox_failed = false;
  // Messages that arrived so far, and those of them the server had stored:
  // what confirmed mode counts as the server's progress.
  std::size_t arrivals = 0;
  std::size_t stored_arrivals = 0;
  // When the run must end, whatever the server sends; nothing when it is
  // unbounded. Set once the run connects.
  std::optional<Clock::time_point> deadline;

  Clock::time_point now() const { return clock(); }
  // "host:port" of the server, or "[v6]:port", for messages that name it.
  std::string server_name() const;
};

// The whole run, after the settings: the banner, the message file, the
// connection, the login, the messages in the mode the settings choose, and
// the logout. Returns the exit status: 0, 2 (some message not confirmed, or
// the time-out after the login), or the failure status (255 for the shell).
// The session must be new; the run sets it up.
int run(const SenderSettings& settings, Session& session, Console& console,
        RunEnvironment& environment);

}  // namespace dovetel::front
