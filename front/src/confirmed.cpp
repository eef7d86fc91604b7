#include "confirmed.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "charset.hpp"
#include "console.hpp"
#include "dovetel/client.hpp"
#include "dovetel/protocol.hpp"
#include "message_file_writer.hpp"
#include "run.hpp"

namespace dovetel::front {

namespace {

using std::chrono::milliseconds;

// Only time spent waiting for the login reply counts, as in the default
// mode; the login goes out again within it.
constexpr Clock::duration kLoginBudget = std::chrono::seconds(5);
// How long the end of the server's stored-message series is awaited after
// the series' last progress (its begin, or a stored message).
constexpr Clock::duration kStoredSeriesSilence = std::chrono::seconds(5);
// The quiet period (-w) ends after that long without an arriving message,
// and this much later than that at the latest, however many arrive.
constexpr Clock::duration kQuietPeriodExtension = std::chrono::seconds(10);

// The program's resends: the first after 200 ms (before a round trip has
// been measured), then after the measured time-out, doubled each time up to
// a second. A lost login is sent again six times within its budget; a
// message is given up after eight sends.
RetryPolicy program_retry() {
  RetryPolicy policy;
  policy.initial_timeout = milliseconds(200);
  policy.min_timeout = milliseconds(200);
  policy.max_timeout = std::chrono::seconds(1);
  policy.max_attempts = 8;
  return policy;
}

enum class Outcome { unsent, in_flight, confirmed, given_up };

bool is_message(Operation operation) {
  return operation == Operation::message || operation == Operation::url_message;
}

struct Delivery {
  Outcome outcome = Outcome::unsent;
  int attempts = 0;
  Clock::time_point sent_at;  // its first send
};

class ConfirmedRun {
 public:
  explicit ConfirmedRun(Run& run) : run_(run), session_(run.session), deliveries_(run.messages.size()) {}

  [[noreturn]] void go();
  [[noreturn]] void end_early();

 private:
  void install_hooks();
  void log_in();
  void send_what_fits();
  void send(std::size_t index);
  bool all_settled() const;
  // Waits at most until `until` (or the session's next timer), handles what
  // arrived and what is due. Ends the run when the connection has ended, and
  // when the run's time-out runs out, which bounds every wait.
  void turn(Clock::time_point until);
  // Ends the run when the connection has ended: at once, with the lines.
  void check_connection();
  // Handles the server's traffic until no message has arrived for `period`,
  // or kQuietPeriodExtension beyond it at the latest.
  void quiet_period(Clock::duration period);
  // While a series of stored messages is under way (its beginning or one of
  // its messages arrived, its end was not reported), handles the server's
  // traffic until the end is reported or kStoredSeriesSilence passes
  // without progress.
  void wait_for_stored_series();
  void report_outcome(std::size_t index);
  // The line of every entry without an outcome yet.
  void report_unsettled();
  [[noreturn]] void time_out();
  [[noreturn]] void finish(int status);
  int status_after_logout() const;

  // Records the outcome of the entry whose send carried `tag` (its index
  // plus one), and prints its line.
  void settle(std::uint64_t tag, Outcome outcome, int attempts);

  Run& run_;
  Session& session_;
  std::vector<Delivery> deliveries_;
  std::size_t next_ = 0;       // the next entry to send
  int in_flight_ = 0;          // messages sent and not settled
  std::size_t confirmed_ = 0;
  bool stored_series_open_ = false;
  bool stored_series_ended_ = false;
  bool login_given_up_ = false;
  // A message was given up, and the server acknowledged nothing sent after
  // it: the server stopped answering, so the entries not sent yet are not
  // sent at all.
  bool server_silent_ = false;
  // The first send of the latest packet the server acknowledged.
  Clock::time_point answered_through_{};
  // The last progress of the stored series: its begin, or a stored message.
  Clock::time_point last_progress_ = Clock::now();
  std::size_t stored_seen_ = 0;  // run_.stored_arrivals when last looked at
};

void ConfirmedRun::settle(std::uint64_t tag, Outcome outcome, int attempts) {
  if (tag == 0 || tag > deliveries_.size()) return;
  const std::size_t index = tag - 1;
  Delivery& d = deliveries_[index];
  if (d.outcome != Outcome::in_flight) return;
  if (outcome == Outcome::given_up && answered_through_ < d.sent_at) server_silent_ = true;
  d.outcome = outcome;
  d.attempts = attempts;
  if (outcome == Outcome::confirmed) ++confirmed_;
  --in_flight_;
  report_outcome(index);
}

void ConfirmedRun::install_hooks() {
  SessionHooks& hooks = session_.hooks();
  hooks.on_acked = [this](const AckEvent& e) {
    answered_through_ = std::max(answered_through_, Clock::now() - e.elapsed);
    if (is_message(e.operation)) settle(e.tag, Outcome::confirmed, e.attempts);
  };
  hooks.on_give_up = [this](const GiveUpEvent& e) {
    if (e.operation == Operation::login) login_given_up_ = true;
    if (is_message(e.operation)) settle(e.tag, Outcome::given_up, e.attempts);
  };
  hooks.on_stored_messages_begin = [this] {
    stored_series_open_ = true;
    last_progress_ = Clock::now();
  };
  hooks.on_stored_messages_end = [this] {
    stored_series_open_ = false;
    stored_series_ended_ = true;
  };
}

void ConfirmedRun::report_outcome(std::size_t index) {
  const MessageEntry& entry = run_.messages[index];
  const Delivery& d = deliveries_[index];
  switch (d.outcome) {
    case Outcome::confirmed:
      console_line("Message to %d (line %ld) confirmed by the server after %d attempt%s",
                   entry.uin, entry.line, d.attempts, d.attempts == 1 ? "" : "s");
      break;
    case Outcome::given_up:
      console_line("Message to %d (line %ld) not confirmed by the server after %d attempts",
                   entry.uin, entry.line, d.attempts);
      break;
    case Outcome::in_flight:
      console_line("Message to %d (line %ld) not confirmed by the server: the run ended first",
                   entry.uin, entry.line);
      break;
    case Outcome::unsent:
      console_line("Message to %d (line %ld) not sent", entry.uin, entry.line);
      break;
  }
}

void ConfirmedRun::check_connection() {
  const ConnectionStatus status = session_.status();
  if (status == ConnectionStatus::alive) return;
  console_error("Connection to server lost. Exiting.");
  report_connection_end(run_, status);
  end_early();
}

void ConfirmedRun::turn(Clock::time_point until) {
  // A connection found lost while sending has no socket left to wait on.
  check_connection();
  // The run's deadline bounds every wait: none is ever without one.
  const Clock::time_point deadline = *run_.deadline;
  Clock::time_point now = Clock::now();
  if (now >= deadline) time_out();
  until = std::min(until, deadline);
  const auto left = until <= now ? 0 : std::chrono::ceil<milliseconds>(until - now).count();
  int timeout = left > INT_MAX ? INT_MAX : static_cast<int>(left);
  const int timer = session_.timeout_ms();
  if (timer >= 0) timeout = std::min(timeout, timer);
  pollfd ready{session_.fd(), POLLIN, 0};
  const int result = poll(&ready, 1, timeout);
  if (result < 0 && errno != EINTR) {
    const int error = errno;
    console_error("Waiting for the server failed [%d:%s]", error, std::strerror(error));
    end_early();
  }
  if (result > 0) session_.process();
  if (session_.status() == ConnectionStatus::alive) session_.on_timer();
  now = Clock::now();
  if (run_.stored_arrivals != stored_seen_) {
    stored_seen_ = run_.stored_arrivals;
    last_progress_ = now;
    // A stored message shows that a series is under way even when its
    // beginning was lost: its end is waited for too.
    if (!stored_series_ended_) stored_series_open_ = true;
  }
  check_connection();
  if (now >= deadline) time_out();
}

void ConfirmedRun::log_in() {
  console_line("go online");
  session_.login(kStatusOnline);
  console_line("wait for login");
  const Clock::time_point deadline = Clock::now() + kLoginBudget;
  while (!run_.logged_in) {
    check_connection();
    if (login_given_up_ || Clock::now() >= deadline) {
      console_error("Login timeout. Exiting.");
      console_error("No answer from the server %s", run_.server_name().c_str());
      end_early();
    }
    turn(deadline);
  }
}

void ConfirmedRun::send(std::size_t index) {
  const MessageEntry& entry = run_.messages[index];
  const SenderSettings& settings = run_.settings;
  const auto recipient = static_cast<Uin>(entry.uin);
  // Texts are cut as the default mode cuts them (the message file's
  // warnings said so), so that the object API never refuses them.
  SendResult sent;
  if (settings.url_enabled == 0) {
    console_line("Sending plain message to: %d", entry.uin);
    const std::string text(wire_prefix(settings.charset, entry.text, kMaxMessageText));
    sent = session_.send_message(recipient, text.c_str(), index + 1);
  } else {
    console_line("Sending url message to: %d", entry.uin);
    const std::string url(
        settings.url ? wire_prefix(settings.charset, *settings.url, kMaxMessageText) : "");
    const std::string description(wire_prefix(
        settings.charset, entry.text,
        longest_sendable_text(true, wire_length(settings.charset, url))));
    sent = session_.send_url(recipient, url.c_str(), description.c_str(), index + 1);
  }
  Delivery& d = deliveries_[index];
  if (!sent) return;  // a closed connection: the next turn reports it
  d.outcome = Outcome::in_flight;
  d.sent_at = Clock::now();
  ++in_flight_;
}

void ConfirmedRun::send_what_fits() {
  while (next_ < run_.messages.size() && !server_silent_ && in_flight_ < kMaxMessagesInFlight &&
         session_.in_flight() < kMaxInFlight && session_.status() == ConnectionStatus::alive) {
    send(next_++);
  }
}

bool ConfirmedRun::all_settled() const {
  return (next_ == run_.messages.size() || server_silent_) && in_flight_ == 0 &&
         session_.in_flight() == 0;
}

void ConfirmedRun::quiet_period(Clock::duration period) {
  const Clock::time_point latest = Clock::now() + period + kQuietPeriodExtension;
  std::size_t arrivals = run_.arrivals;
  Clock::time_point last_message = Clock::now();
  for (;;) {
    const Clock::time_point until = std::min(last_message + period, latest);
    if (Clock::now() >= until) return;
    turn(until);
    if (run_.arrivals != arrivals) {
      arrivals = run_.arrivals;
      last_message = Clock::now();
    }
  }
}

void ConfirmedRun::report_unsettled() {
  for (std::size_t i = 0; i < deliveries_.size(); ++i) {
    if (deliveries_[i].outcome == Outcome::in_flight || deliveries_[i].outcome == Outcome::unsent) {
      report_outcome(i);
    }
  }
}

int ConfirmedRun::status_after_logout() const {
  if (run_.inbox_failed) return kExitFailure;
  return confirmed_ == run_.messages.size() ? kExitSuccess : kExitUnconfirmed;
}

void ConfirmedRun::wait_for_stored_series() {
  // Stored messages may still be on their way: wait for the series' end
  // while it makes progress, unless the server has stopped answering.
  while (stored_series_open_ && !server_silent_ &&
         Clock::now() < last_progress_ + kStoredSeriesSilence) {
    turn(last_progress_ + kStoredSeriesSilence);
  }
}

void ConfirmedRun::go() {
  install_hooks();
  log_in();
  console_line("send messages");
  for (;;) {
    send_what_fits();
    if (all_settled()) break;
    turn(Clock::time_point::max());
  }
  wait_for_stored_series();
  if (server_silent_) {
    console_error("The server %s stopped answering: %zu messages were not sent",
                  run_.server_name().c_str(), run_.messages.size() - next_);
    report_unsettled();
  }
  const Clock::duration extra = run_.settings.quiet_period_or_default();
  if (extra > Clock::duration::zero()) {
    quiet_period(extra);
    // A series that began in the quiet period is waited for as well.
    wait_for_stored_series();
  }
  console_line("Logging out");
  session_.logout();
  session_.disconnect();
  finish(status_after_logout());
}

void ConfirmedRun::end_early() {
  report_unsettled();
  session_.disconnect();
  finish(kExitFailure);
}

void ConfirmedRun::time_out() {
  print_time_out(run_);
  if (!run_.logged_in) end_early();
  report_unsettled();
  console_line("Logging out");
  session_.logout();
  session_.disconnect();
  finish(status_after_logout());
}

void ConfirmedRun::finish(int status) {
  console_line("%zu of %zu messages confirmed by the server", confirmed_, run_.messages.size());
  const auto& path = run_.settings.unconfirmed_file;
  if (path && confirmed_ < run_.messages.size()) {
    std::vector<const MessageEntry*> rest;
    for (std::size_t i = 0; i < deliveries_.size(); ++i) {
      if (deliveries_[i].outcome != Outcome::confirmed) rest.push_back(&run_.messages[i]);
    }
    if (const int error = write_entries_atomically(*path, rest)) {
      console_error("Cannot write the unconfirmed messages to %s [%d:%s]", path->c_str(), error,
                    std::strerror(error));
      status = kExitFailure;
    }
  }
  end_program(status);
}

}  // namespace

void run_confirmed(Run& run) {
  Session& s = run.session;
  s.set_acknowledged_sending(true, program_retry());
  s.set_keep_alive_interval(kDefaultKeepAliveInterval);
  ConfirmedRun(run).go();
}

void end_confirmed_run_early(Run& run) { ConfirmedRun(run).end_early(); }

}  // namespace dovetel::front
