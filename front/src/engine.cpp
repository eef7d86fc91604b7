#include "engine.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "arrivals.hpp"
#include "charset.hpp"
#include "json_events.hpp"
#include "dovetel/protocol.hpp"
#include "message_file_writer.hpp"

namespace dovetel::front {

namespace {

using std::chrono::milliseconds;

// How long the end of the server's stored-message series is awaited after
// the series' last progress (its begin, or a stored message).
constexpr Clock::duration kStoredSeriesSilence = std::chrono::seconds(5);
// The quiet period (-w) of confirmed mode ends after that long without an
// arriving message, and this much later than that at the latest, however
// many arrive.
constexpr Clock::duration kQuietPeriodExtension = std::chrono::seconds(10);

enum class Outcome { unsent, in_flight, confirmed, given_up };

bool is_message(Operation operation) {
  return operation == Operation::message || operation == Operation::url_message;
}

struct Delivery {
  Outcome outcome = Outcome::unsent;
  int attempts = 0;
  Clock::time_point sent_at;  // its first send
  Clock::time_point settled_at;
};

class Engine {
 public:
  explicit Engine(Run& run)
      : run_(run),
        session_(run.session),
        console_(run.console),
        confirm_(run.settings.confirm),
        deliveries_(run.messages.size()),
        last_progress_(run.now()) {}
  // The hooks capture the engine: none outlives it.
  ~Engine() { session_.hooks() = SessionHooks{}; }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The run, then its summary event.
  int go();

 private:
  int run_mode();
  // --- Both modes ----------------------------------------------------------
  void install_hooks();
  // Each of these returns false once the run has ended (ended_ holds the
  // status, its lines printed); the caller returns at once.
  bool connect();
  bool log_in();
  // Waits at most until `until` (or the session's next timer), handles what
  // arrived and what is due; `traffic` tells whether anything arrived. Ends
  // the run when the connection has ended, and when the run's time-out runs
  // out, which bounds every wait.
  bool turn(Clock::time_point until, bool* traffic = nullptr);
  // Ends the run when the connection has ended: at once, with the lines.
  bool connection_alive();
  // Sends the entry (cut to what one message carries, as the message file's
  // warnings said), with its index plus one as the tag; false when it could
  // not go out.
  bool send(std::size_t index);
  // An end before the messages could go: the failure status, and in
  // confirmed mode a line for every entry, the summary and the
  // --unconfirmed file.
  bool fail_early();
  // The run's time-out ran out.
  bool time_out();
  void log_out();

  // --- The default mode ----------------------------------------------------
  int send_with_drains();
  // Handles the server's datagrams until it has been silent for the quiet
  // period.
  bool drain();

  // --- Confirmed mode ------------------------------------------------------
  int send_confirmed();
  void send_what_fits();
  bool all_settled() const;
  // Handles the server's traffic until no message has arrived for `period`,
  // or kQuietPeriodExtension beyond it at the latest.
  bool quiet_period(Clock::duration period);
  // While a series of stored messages is under way (its beginning or one of
  // its messages arrived, its end was not reported), handles the server's
  // traffic until the end is reported or kStoredSeriesSilence passes
  // without progress.
  bool wait_for_stored_series();
  // Records the outcome of the entry whose send carried `tag`, and prints
  // its line.
  void settle(std::uint64_t tag, Outcome outcome, int attempts);
  void report_outcome(std::size_t index);
  // The line of every entry without an outcome yet.
  void report_unsettled();
  int status_after_logout() const;
  // The summary and the --unconfirmed file; the status, or the failure
  // status when the file could not be written.
  int finish(int status);

  bool end(int status) {
    ended_ = status;
    return false;
  }

  Run& run_;
  Session& session_;
  Console& console_;
  const bool confirm_;
  int ended_ = kExitFailure;
  bool login_given_up_ = false;

  // The default mode: entries sent so far.
  std::size_t sent_ = 0;

  // Confirmed mode.
  std::vector<Delivery> deliveries_;
  std::size_t next_ = 0;  // the next entry to send
  int in_flight_ = 0;     // messages sent and not settled
  std::size_t confirmed_ = 0;
  bool stored_series_open_ = false;
  bool stored_series_ended_ = false;
  // A message was given up, and the server acknowledged nothing sent after
  // it: the server stopped answering, so the entries not sent yet are not
  // sent at all.
  bool server_silent_ = false;
  // The first send of the latest packet the server acknowledged.
  Clock::time_point answered_through_{};
  // The last progress of the stored series: its begin, or a stored message.
  Clock::time_point last_progress_;
  std::size_t stored_seen_ = 0;  // run_.stored_arrivals when last looked at
};

void Engine::install_hooks() {
  install_run_hooks(run_);
  SessionHooks& hooks = session_.hooks();
  if (!confirm_) return;
  hooks.on_acked = [this](const AckEvent& e) {
    answered_through_ = std::max(answered_through_, run_.now() - e.elapsed);
    if (is_message(e.operation)) settle(e.tag, Outcome::confirmed, e.attempts);
  };
  hooks.on_give_up = [this](const GiveUpEvent& e) {
    if (e.operation == Operation::login) login_given_up_ = true;
    if (is_message(e.operation)) settle(e.tag, Outcome::given_up, e.attempts);
  };
  hooks.on_stored_messages_begin = [this] {
    stored_series_open_ = true;
    last_progress_ = run_.now();
  };
  hooks.on_stored_messages_end = [this] {
    stored_series_open_ = false;
    stored_series_ended_ = true;
  };
}

int Engine::go() {
  const int status = run_mode();
  SummaryEvent summary;
  summary.messages = run_.messages.size();
  if (confirm_) {
    summary.confirmed = confirmed_;
    for (const Delivery& d : deliveries_) {
      if (d.outcome == Outcome::given_up || d.outcome == Outcome::in_flight) ++summary.not_confirmed;
      if (d.outcome == Outcome::unsent) ++summary.not_sent;
    }
  } else {
    summary.sent = sent_;
    summary.not_sent = run_.messages.size() - sent_;
  }
  summary.arrivals = run_.arrivals;
  summary.status = status & 0xFF;
  console_.event(summary_json(summary));
  return status;
}

int Engine::run_mode() {
  if (confirm_) {
    session_.set_acknowledged_sending(true, confirmed_retry());
    session_.set_keep_alive_interval(kDefaultKeepAliveInterval);
  } else {
    // Each text message six times, nothing sent again, no keep-alives.
    session_.set_acknowledged_sending(false);
    session_.set_keep_alive_interval(Clock::duration::zero());
  }
  install_hooks();
  if (!connect() || !log_in()) return ended_;
  console_.line("send messages");
  return confirm_ ? send_confirmed() : send_with_drains();
}

bool Engine::connect() {
  const SenderSettings& settings = run_.settings;
  std::error_code why =
      run_.environment.connect(session_, settings.server_host.c_str(), settings.server_port);
  // A name is looked up, and a proxy negotiated with, while the session
  // turns.
  while (!why && session_.status() == ConnectionStatus::connecting) {
    const Clock::time_point deadline = run_.deadline.value_or(Clock::time_point::max());
    if (run_.now() >= deadline) return time_out();
    std::error_code error;
    if (run_.environment.wait(session_, deadline, false, error)) session_.process();
    if (error) {
      console_.error("Waiting for the server failed [%d:%s]", error.value(),
                     std::strerror(error.value()));
      return fail_early();
    }
    session_.on_timer();
    if (session_.status() != ConnectionStatus::connecting &&
        session_.status() != ConnectionStatus::alive) {
      why = session_.end_reason();
    }
  }
  if (why) {
    console_.error("connection failed");
    console_.error("Cannot reach the server %s: %s", run_.server_name().c_str(),
                   why.message().c_str());
    return fail_early();
  }
  console_.line("connection ok");
  return true;
}

bool Engine::log_in() {
  console_.line("go online");
  session_.login(kStatusOnline);
  console_.line("wait for login");
  const Clock::time_point deadline = run_.now() + kLoginBudget;
  while (!run_.logged_in) {
    if (!connection_alive()) return false;
    if (login_given_up_ || run_.now() >= deadline) {
      console_.error("Login timeout. Exiting.");
      console_.error("No answer from the server %s", run_.server_name().c_str());
      return fail_early();
    }
    if (!turn(deadline)) return false;
  }
  return true;
}

bool Engine::connection_alive() {
  const ConnectionStatus status = session_.status();
  if (status == ConnectionStatus::alive) return true;
  console_.error("Connection to server lost. Exiting.");
  if (status == ConnectionStatus::ended && !run_.logged_in) {
    console_.error("The server %s refused the login of UIN %d", run_.server_name().c_str(),
                   run_.settings.own_uin);
  } else if (status == ConnectionStatus::ended) {
    console_.error("The server %s ended the session", run_.server_name().c_str());
  } else {
    console_.error("The server %s refused the connection or cannot be reached",
                   run_.server_name().c_str());
  }
  return fail_early();
}

bool Engine::turn(Clock::time_point until, bool* traffic) {
  // A connection found lost while sending has no socket left to wait on.
  if (!connection_alive()) return false;
  const Clock::time_point deadline = run_.deadline.value_or(Clock::time_point::max());
  if (run_.now() >= deadline) return time_out();
  std::error_code error;
  // The default mode reads the server's datagrams one by one, as they come,
  // and an empty one ends the connection; confirmed mode serves every
  // descriptor of the session.
  const bool ready =
      run_.environment.wait(session_, std::min(until, deadline), !confirm_, error);
  if (error) {
    console_.error("Waiting for the server failed [%d:%s]", error.value(),
                   std::strerror(error.value()));
    return fail_early();
  }
  if (ready && confirm_) {
    session_.process();
  } else if (ready) {
    session_.process_incoming();
  }
  if (session_.status() == ConnectionStatus::alive) session_.on_timer();
  if (traffic != nullptr) *traffic = ready;
  if (run_.stored_arrivals != stored_seen_) {
    stored_seen_ = run_.stored_arrivals;
    last_progress_ = run_.now();
    // A stored message shows that a series is under way even when its
    // beginning was lost: its end is waited for too.
    if (!stored_series_ended_) stored_series_open_ = true;
  }
  if (!connection_alive()) return false;
  if (run_.now() >= deadline) return time_out();
  return true;
}

bool Engine::send(std::size_t index) { return send_entry(run_, run_.messages[index], index + 1); }

bool Engine::fail_early() {
  if (!confirm_) return end(kExitFailure);
  report_unsettled();
  session_.disconnect();
  return end(finish(kExitFailure));
}

bool Engine::time_out() {
  console_.error("The run's time-out ran out after %s s",
                 seconds_text(*run_.settings.timeout_or_default(run_.messages.size())).c_str());
  if (!run_.logged_in) return fail_early();
  if (confirm_) {
    report_unsettled();
  } else {
    console_.error("%zu of %zu messages were sent", sent_, run_.messages.size());
  }
  log_out();
  return end(confirm_ ? finish(status_after_logout()) : kExitUnconfirmed);
}

void Engine::log_out() {
  console_.line("Logging out");
  session_.logout();
  session_.disconnect();
}

// --- The default mode -------------------------------------------------------

int Engine::send_with_drains() {
  const SenderSettings& settings = run_.settings;
  if (settings.url_enabled != 0 && !run_.messages.empty()) {
    const std::size_t url_length =
        wire_length(settings.charset, settings.url ? *settings.url : std::string());
    if (url_length > kMaxMessageText) {
      console_.error("The URL has %zu characters; only the first %zu are sent", url_length,
                     kMaxMessageText);
    }
  }
  for (std::size_t i = 0; i < run_.messages.size(); ++i) {
    send(i);
    ++sent_;
    OutcomeEvent event;
    event.outcome = MessageOutcome::sent;
    event.to = run_.messages[i].uin;
    event.line = run_.messages[i].line;
    console_.event(outcome_json(event));
    if (!drain()) return ended_;
  }
  if (!drain()) return ended_;
  console_.line("Logging out");
  session_.logout();
  // The logout's send can still find the connection lost.
  if (!connection_alive()) return ended_;
  session_.disconnect();
  return run_.inbox_failed ? kExitFailure : kExitSuccess;
}

bool Engine::drain() {
  console_.line("getResponses");
  const Clock::duration quiet = run_.settings.quiet_period_or_default();
  Clock::time_point until = run_.now() + quiet;
  for (;;) {
    bool traffic = false;
    if (!turn(until, &traffic)) return false;
    if (traffic) {
      until = run_.now() + quiet;
    } else if (run_.now() >= until) {
      console_.line("No more responses from server");
      return true;
    }
  }
}

// --- Confirmed mode ---------------------------------------------------------

void Engine::settle(std::uint64_t tag, Outcome outcome, int attempts) {
  if (tag == 0 || tag > deliveries_.size()) return;
  const std::size_t index = tag - 1;
  Delivery& d = deliveries_[index];
  if (d.outcome != Outcome::in_flight) return;
  if (outcome == Outcome::given_up && answered_through_ < d.sent_at) server_silent_ = true;
  d.outcome = outcome;
  d.attempts = attempts;
  d.settled_at = run_.now();
  if (outcome == Outcome::confirmed) ++confirmed_;
  --in_flight_;
  report_outcome(index);
}

void Engine::report_outcome(std::size_t index) {
  const MessageEntry& entry = run_.messages[index];
  const Delivery& d = deliveries_[index];
  OutcomeEvent event;
  event.to = entry.uin;
  event.line = entry.line;
  event.attempts = d.attempts;
  switch (d.outcome) {
    case Outcome::confirmed:
      event.outcome = MessageOutcome::confirmed;
      event.elapsed_ms = std::chrono::duration_cast<milliseconds>(d.settled_at - d.sent_at).count();
      break;
    case Outcome::given_up:
      event.outcome = MessageOutcome::not_confirmed;
      event.reason = "no confirmation from the server";
      break;
    case Outcome::in_flight:
      // Sent once at least; the sends since are not counted.
      event.outcome = MessageOutcome::not_confirmed;
      event.attempts = std::max(1, d.attempts);
      event.reason = "the run ended first";
      break;
    case Outcome::unsent:
      event.outcome = MessageOutcome::not_sent;
      event.reason = "the run ended first";
      break;
  }
  console_.event(outcome_json(event));
  switch (d.outcome) {
    case Outcome::confirmed:
      console_.line("Message to %d (line %ld) confirmed by the server after %d attempt%s",
                    entry.uin, entry.line, d.attempts, d.attempts == 1 ? "" : "s");
      break;
    case Outcome::given_up:
      console_.line("Message to %d (line %ld) not confirmed by the server after %d attempts",
                    entry.uin, entry.line, d.attempts);
      break;
    case Outcome::in_flight:
      console_.line("Message to %d (line %ld) not confirmed by the server: the run ended first",
                    entry.uin, entry.line);
      break;
    case Outcome::unsent:
      console_.line("Message to %d (line %ld) not sent", entry.uin, entry.line);
      break;
  }
}

void Engine::send_what_fits() {
  while (next_ < run_.messages.size() && !server_silent_ && in_flight_ < kMaxMessagesInFlight &&
         session_.in_flight() < kMaxInFlight && session_.status() == ConnectionStatus::alive) {
    const std::size_t index = next_++;
    // A closed connection sends nothing: the next turn reports it.
    if (!send(index)) continue;
    Delivery& d = deliveries_[index];
    d.outcome = Outcome::in_flight;
    d.sent_at = run_.now();
    ++in_flight_;
  }
}

bool Engine::all_settled() const {
  return (next_ == run_.messages.size() || server_silent_) && in_flight_ == 0 &&
         session_.in_flight() == 0;
}

bool Engine::quiet_period(Clock::duration period) {
  const Clock::time_point latest = run_.now() + period + kQuietPeriodExtension;
  std::size_t arrivals = run_.arrivals;
  Clock::time_point last_message = run_.now();
  for (;;) {
    const Clock::time_point until = std::min(last_message + period, latest);
    if (run_.now() >= until) return true;
    if (!turn(until)) return false;
    if (run_.arrivals != arrivals) {
      arrivals = run_.arrivals;
      last_message = run_.now();
    }
  }
}

bool Engine::wait_for_stored_series() {
  // Stored messages may still be on their way: wait for the series' end
  // while it makes progress, unless the server has stopped answering.
  while (stored_series_open_ && !server_silent_ &&
         run_.now() < last_progress_ + kStoredSeriesSilence) {
    if (!turn(last_progress_ + kStoredSeriesSilence)) return false;
  }
  return true;
}

void Engine::report_unsettled() {
  for (std::size_t i = 0; i < deliveries_.size(); ++i) {
    if (deliveries_[i].outcome == Outcome::in_flight || deliveries_[i].outcome == Outcome::unsent) {
      report_outcome(i);
    }
  }
}

int Engine::status_after_logout() const {
  if (run_.inbox_failed) return kExitFailure;
  return confirmed_ == run_.messages.size() ? kExitSuccess : kExitUnconfirmed;
}

int Engine::send_confirmed() {
  for (;;) {
    send_what_fits();
    if (all_settled()) break;
    if (!turn(Clock::time_point::max())) return ended_;
  }
  if (!wait_for_stored_series()) return ended_;
  if (server_silent_) {
    console_.error("The server %s stopped answering: %zu messages were not sent",
                   run_.server_name().c_str(), run_.messages.size() - next_);
    report_unsettled();
  }
  const Clock::duration extra = run_.settings.quiet_period_or_default();
  if (extra > Clock::duration::zero()) {
    // A series that began in the quiet period is waited for as well.
    if (!quiet_period(extra) || !wait_for_stored_series()) return ended_;
  }
  log_out();
  return finish(status_after_logout());
}

int Engine::finish(int status) {
  console_.line("%zu of %zu messages confirmed by the server", confirmed_, run_.messages.size());
  const auto& path = run_.settings.unconfirmed_file;
  if (path && confirmed_ < run_.messages.size()) {
    std::vector<const MessageEntry*> rest;
    for (std::size_t i = 0; i < deliveries_.size(); ++i) {
      if (deliveries_[i].outcome != Outcome::confirmed) rest.push_back(&run_.messages[i]);
    }
    if (const int error = write_entries_atomically(*path, rest)) {
      console_.error("Cannot write the unconfirmed messages to %s [%d:%s]", path->c_str(), error,
                     std::strerror(error));
      status = kExitFailure;
    }
  }
  return status;
}

}  // namespace

void install_run_hooks(Run& run) {
  SessionHooks& hooks = run.session.hooks();
  hooks.on_logged_in = [&run] {
    run.logged_in = true;
    run.console.line("logged in");
  };
  hooks.on_log = [&run](std::time_t, std::uint8_t level, const char* text) {
    run.console.line("%d %s", level, text);
  };
  install_arrival_hooks(run);
  // An authorization request is granted, then shown and saved like any
  // arriving message; one from a sender --from leaves out is only
  // declined.
  hooks.on_auth_request = [&run, shown = std::move(hooks.on_auth_request)](
                              const AuthRequestEvent& m) {
    if (!sender_shown(run, m.from)) return m.decline();
    run.console.line("Authorization request received from %ld. Reason: %s\n",
                     static_cast<long>(m.from), m.reason != nullptr ? m.reason : "(null)");
    run.session.grant_authorization(m.from);
    if (shown) shown(m);
  };
}

RetryPolicy confirmed_retry() {
  RetryPolicy policy;
  policy.initial_timeout = milliseconds(200);
  policy.min_timeout = milliseconds(200);
  policy.max_timeout = std::chrono::seconds(1);
  policy.max_attempts = 8;
  return policy;
}

bool send_entry(Run& run, const MessageEntry& entry, std::uint64_t tag) {
  const SenderSettings& settings = run.settings;
  const auto recipient = static_cast<Uin>(entry.uin);
  SendResult sent;
  if (settings.url_enabled == 0) {
    run.console.line("Sending plain message to: %d", entry.uin);
    const std::string text(wire_prefix(settings.charset, entry.text, kMaxMessageText));
    sent = run.session.send_message(recipient, text.c_str(), tag);
  } else {
    run.console.line("Sending url message to: %d", entry.uin);
    const std::string url(
        settings.url ? wire_prefix(settings.charset, *settings.url, kMaxMessageText) : "");
    const std::string description(wire_prefix(
        settings.charset, entry.text,
        longest_sendable_text(true, wire_length(settings.charset, url))));
    sent = run.session.send_url(recipient, url.c_str(), description.c_str(), tag);
  }
  return static_cast<bool>(sent);
}

int send_all(Run& run) { return Engine(run).go(); }

}  // namespace dovetel::front
