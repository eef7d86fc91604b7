#include "staying_online.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "engine.hpp"
#include "entry_stream.hpp"
#include "json_events.hpp"
#include "message_file_writer.hpp"

namespace dovetel::front {

namespace {

// Bytes taken from the source at one read, and reads of a growing file in
// one turn, so that a fast source does not keep the session from its own
// traffic.
constexpr std::size_t kSourceChunk = 16 * 1024;
constexpr int kReadsPerTurn = 8;

constexpr char kRunEndedFirst[] = "the run ended first";

bool is_message(Operation operation) {
  return operation == Operation::message || operation == Operation::url_message;
}

long long milliseconds_of(Clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

struct Delivery {
  MessageEntry entry;
  std::uint64_t tag = 0;       // of its send on this connection
  int earlier_attempts = 0;    // its sends on earlier connections
  Clock::time_point first_sent{};  // its first send of all
  Clock::time_point sent_here{};   // its first send on this connection
  int attempts_here = 0;  // its sends on this connection, once given up
};

// Where the connection stands.
enum class Link { down, connecting, logging_in, online };

class OnlineEngine {
 public:
  explicit OnlineEngine(Run& run)
      : run_(run),
        session_(run.session),
        console_(run.console),
        settings_(run.settings),
        stream_(run.settings.charset, run.settings.to) {}
  ~OnlineEngine() { session_.hooks() = SessionHooks{}; }
  OnlineEngine(const OnlineEngine&) = delete;
  OnlineEngine& operator=(const OnlineEngine&) = delete;

  int go();

 private:
  void install_hooks();

  // --- The connection --------------------------------------------------------
  void connect();
  // Looks at the connection after a turn and moves it on.
  void drive_link();
  void start_login();
  void logged_in();
  // The connection is gone (`why`); what was in flight waits to go again.
  void lost(const std::string& why);
  // An attempt to connect or log in failed: the next one is scheduled, or
  // the run ends when --retry-connect allows no more.
  void attempt_failed(const std::string& why);
  void announce(std::string_view state, const std::string& reason = {}, int attempt = 0,
                std::optional<long long> delay_ms = std::nullopt);

  // --- The messages -----------------------------------------------------------
  void read_source();
  void take_entries();
  void send_what_fits();
  void settle(std::uint64_t tag, bool confirmed, int attempts);
  void report(const MessageEntry& entry, MessageOutcome outcome, int attempts,
              const std::string& reason, std::optional<Clock::duration> elapsed = std::nullopt);
  // Puts what was in flight back at the front of the waiting entries, in
  // the order it was sent.
  void requeue_in_flight();

  // --- The end ----------------------------------------------------------------
  bool finished() const;
  void begin_stop();
  int finish(int status);

  Run& run_;
  Session& session_;
  Console& console_;
  const SenderSettings& settings_;

  Link link_ = Link::down;
  Clock::time_point next_attempt_{};  // down: when to connect again
  Clock::time_point login_deadline_{};
  int failures_ = 0;  // attempts in a row that failed
  int reconnects_ = 0;
  bool ever_logged_in_ = false;
  bool login_given_up_ = false;
  // The server stopped answering while the connection seemed alive: the
  // connection is dropped and made anew.
  bool server_silent_ = false;
  std::optional<int> ended_;  // the run's status once it must end

  std::deque<Delivery> waiting_;
  std::vector<Delivery> in_flight_;
  std::uint64_t next_tag_ = 1;
  Clock::time_point answered_through_{};
  std::size_t entries_ = 0;
  std::size_t confirmed_ = 0;
  std::size_t not_confirmed_ = 0;
  std::size_t not_sent_ = 0;
  std::vector<MessageEntry> unconfirmed_;  // for --unconfirmed

  std::unique_ptr<MessageSource> source_;
  EntryStream stream_;
  bool source_ended_ = false;
  Clock::time_point next_look_{};  // a growing file at its end: when to read again
  std::vector<char> chunk_;

  bool stopping_ = false;
  // Once the stream has ended or a stop was asked for: the end of the
  // wait for confirmations.
  std::optional<Clock::time_point> finish_by_;
};

void OnlineEngine::announce(std::string_view state, const std::string& reason, int attempt,
                            std::optional<long long> delay_ms) {
  console_.event(connection_json(ConnectionEvent{state, run_.server_name(), reason, attempt,
                                                 delay_ms}));
}

void OnlineEngine::install_hooks() {
  install_run_hooks(run_);
  SessionHooks& hooks = session_.hooks();
  hooks.on_acked = [this](const AckEvent& e) {
    answered_through_ = std::max(answered_through_, run_.now() - e.elapsed);
    if (is_message(e.operation)) settle(e.tag, true, e.attempts);
  };
  hooks.on_give_up = [this](const GiveUpEvent& e) {
    // Nothing sent since this packet has been answered: the server is not
    // answering at all.
    const bool silent = answered_through_ < run_.now() - e.elapsed;
    if (e.operation == Operation::login) {
      login_given_up_ = true;
    } else if (silent) {
      // The connection is made anew and the message sent again on it.
      server_silent_ = true;
      for (Delivery& d : in_flight_) {
        if (d.tag == e.tag && is_message(e.operation)) d.attempts_here = e.attempts;
      }
    } else if (is_message(e.operation)) {
      settle(e.tag, false, e.attempts);
    }
  };
}

int OnlineEngine::go() {
  session_.set_acknowledged_sending(true, confirmed_retry());
  session_.set_keep_alive_interval(settings_.keep_alive_or_default());
  install_hooks();
  run_.environment.catch_stop_signals();
  chunk_.resize(kSourceChunk);
  for (MessageEntry& entry : run_.messages) {
    ++entries_;
    waiting_.push_back(Delivery{std::move(entry)});
  }
  run_.messages.clear();
  if (settings_.follow) {
    std::error_code error;
    source_ = run_.environment.open_source(*settings_.message_file, error);
    if (!source_) {
      console_.error("Cannot open file %s [%d:%s]", settings_.message_file->c_str(),
                     error.value(), std::strerror(error.value()));
      return kExitFailure;
    }
  }
  connect();
  while (!ended_) {
    if (!stopping_ && run_.environment.stop_requested()) begin_stop();
    if (finished()) break;
    const Clock::time_point now = run_.now();
    if (run_.deadline && now >= *run_.deadline) {
      console_.error("The run's time-out ran out after %s s",
                     seconds_text(*settings_.timeout).c_str());
      return finish(kExitUnconfirmed);
    }
    if (finish_by_ && now >= *finish_by_) break;
    // How long this turn may wait.
    Clock::time_point until = run_.deadline.value_or(Clock::time_point::max());
    if (finish_by_) until = std::min(until, *finish_by_);
    if (link_ == Link::down) until = std::min(until, next_attempt_);
    if (link_ == Link::logging_in) until = std::min(until, login_deadline_);
    const bool wants_input = source_ && !source_ended_ && !stopping_ &&
                             waiting_.size() < kMaxWaitingEntries;
    MessageSource* polled = nullptr;
    if (wants_input && source_->grows()) {
      until = std::min(until, next_look_);
    } else if (wants_input) {
      polled = source_.get();
    }
    std::error_code error;
    const Wake wake = run_.environment.wait_online(session_, until, polled, error);
    if (error) {
      console_.error("Waiting for the server failed [%d:%s]", error.value(),
                     std::strerror(error.value()));
      return finish(kExitFailure);
    }
    if (wake.session) session_.process();
    if (session_.status() == ConnectionStatus::alive) session_.on_timer();
    if (wants_input && (wake.source || (source_->grows() && run_.now() >= next_look_))) {
      read_source();
    }
    take_entries();
    drive_link();
    if (link_ == Link::online) send_what_fits();
  }
  if (ended_) return finish(*ended_);
  return finish(kExitSuccess);
}

// --- The connection ---------------------------------------------------------

void OnlineEngine::connect() {
  run_.logged_in = false;
  login_given_up_ = false;
  server_silent_ = false;
  const std::error_code why = run_.environment.connect(session_, settings_.server_host.c_str(),
                                                       settings_.server_port);
  if (why) return attempt_failed(why.message());
  link_ = Link::connecting;
  if (session_.status() == ConnectionStatus::alive) start_login();
}

void OnlineEngine::start_login() {
  console_.line("connection ok");
  announce("connected");
  console_.line("go online");
  link_ = Link::logging_in;
  login_deadline_ = run_.now() + kLoginBudget;
  session_.login(kStatusOnline);
  console_.line("wait for login");
}

void OnlineEngine::drive_link() {
  const ConnectionStatus status = session_.status();
  switch (link_) {
    case Link::down:
      if (run_.now() >= next_attempt_ && !stopping_) connect();
      return;
    case Link::connecting:
      if (status == ConnectionStatus::alive) return start_login();
      if (status != ConnectionStatus::connecting) {
        const std::error_code why = session_.end_reason();
        session_.disconnect();
        attempt_failed(why ? why.message() : "the connection failed");
      }
      return;
    case Link::logging_in:
      if (run_.logged_in && status == ConnectionStatus::alive) return logged_in();
      if (status == ConnectionStatus::ended && !ever_logged_in_) {
        // A refusal on the first connection: the UIN or the password is
        // wrong, and trying again will not mend that.
        console_.error("The server %s refused the login of UIN %d", run_.server_name().c_str(),
                       settings_.own_uin);
        session_.disconnect();
        ended_ = kExitFailure;
        return;
      }
      if (status != ConnectionStatus::alive) {
        session_.disconnect();
        return attempt_failed("the connection ended during the login");
      }
      if (login_given_up_ || run_.now() >= login_deadline_) {
        session_.disconnect();
        return attempt_failed("no answer to the login");
      }
      return;
    case Link::online:
      if (status != ConnectionStatus::alive) {
        const std::error_code why = session_.end_reason();
        return lost(why ? why.message() : "the connection ended");
      }
      if (server_silent_) {
        session_.disconnect();
        return lost("the server stopped answering");
      }
      return;
  }
}

void OnlineEngine::logged_in() {
  link_ = Link::online;
  failures_ = 0;
  if (ever_logged_in_) ++reconnects_;
  ever_logged_in_ = true;
  announce("logged_in");
  if (waiting_.empty() && in_flight_.empty() && !source_) return;
  console_.line("send messages");
}

void OnlineEngine::lost(const std::string& why) {
  run_.logged_in = false;
  requeue_in_flight();
  if (settings_.log_level >= 1) {
    console_.line("Connection to the server %s lost: %s", run_.server_name().c_str(), why.c_str());
  }
  announce("lost", why);
  link_ = Link::down;
  next_attempt_ = run_.now();
  attempt_failed(why);
}

void OnlineEngine::attempt_failed(const std::string& why) {
  run_.logged_in = false;
  link_ = Link::down;
  ++failures_;
  if (settings_.retry_connect && failures_ > *settings_.retry_connect) {
    console_.error("Cannot reach the server %s: %s; gave up after %d attempts",
                   run_.server_name().c_str(), why.c_str(), failures_);
    ended_ = kExitFailure;
    return;
  }
  const Clock::duration wait = reconnect_wait(failures_, run_.environment.random());
  next_attempt_ = run_.now() + wait;
  const std::string seconds =
      seconds_text(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
  if (settings_.log_level >= 1) {
    console_.line("Connecting to the server %s again in %s s (attempt %d)",
                  run_.server_name().c_str(), seconds.c_str(), failures_);
  }
  announce("reconnecting", why, failures_, milliseconds_of(wait));
}

// --- The messages -----------------------------------------------------------

void OnlineEngine::read_source() {
  for (int i = 0; i < kReadsPerTurn && !source_ended_; ++i) {
    const MessageSource::Read got = source_->read(chunk_.data(), chunk_.size());
    if (got.error) {
      console_.error("Cannot read file %s [%d:%s]", settings_.message_file->c_str(),
                     got.error.value(), std::strerror(got.error.value()));
      source_ended_ = true;
    } else if (got.bytes > 0) {
      stream_.feed(std::string_view(chunk_.data(), got.bytes));
      // A pipe is read once for each time a wait finds it ready: a second
      // read could wait for its writer. A file never waits.
      if (!source_->grows()) return;
      continue;
    } else if (got.end && source_->grows()) {
      next_look_ = run_.now() + kFollowInterval;
      return;
    } else if (got.end) {
      source_ended_ = true;
    } else {
      return;  // nothing there now
    }
  }
  if (source_ended_) {
    stream_.finish();
    if (!settings_.listen) finish_by_ = run_.now() + kFinishBound;
  }
}

void OnlineEngine::take_entries() {
  const char* name =
      settings_.message_file == "-" ? "standard input" : settings_.message_file->c_str();
  while (auto item = stream_.next()) {
    ++entries_;
    if (auto* bad = std::get_if<BadEntry>(&*item)) {
      console_.error("%s, line %ld: %s; skipped", name, bad->line, bad->what.c_str());
      MessageEntry none;
      none.line = bad->line;
      report(none, MessageOutcome::not_sent, 0, bad->what);
      continue;
    }
    MessageEntry& entry = std::get<MessageEntry>(*item);
    warn_of_cut(entry, settings_, console_);
    waiting_.push_back(Delivery{std::move(entry)});
  }
}

void OnlineEngine::send_what_fits() {
  while (!waiting_.empty() && !stopping_ &&
         in_flight_.size() < static_cast<std::size_t>(kMaxMessagesInFlight) &&
         session_.in_flight() < kMaxInFlight && session_.status() == ConnectionStatus::alive) {
    Delivery d = std::move(waiting_.front());
    waiting_.pop_front();
    d.tag = next_tag_++;
    const Clock::time_point now = run_.now();
    if (d.earlier_attempts == 0) d.first_sent = now;
    d.sent_here = now;
    // A send refused because the connection just ended: the next turn
    // finds it lost and sends the entry again on the next connection.
    const bool sent = send_entry(run_, d.entry, d.tag);
    in_flight_.push_back(std::move(d));
    if (!sent) break;
  }
}

void OnlineEngine::settle(std::uint64_t tag, bool confirmed, int attempts) {
  const auto it = std::find_if(in_flight_.begin(), in_flight_.end(),
                               [tag](const Delivery& d) { return d.tag == tag; });
  if (it == in_flight_.end()) return;
  const Delivery d = std::move(*it);
  in_flight_.erase(it);
  const int total = d.earlier_attempts + attempts;
  if (confirmed) {
    report(d.entry, MessageOutcome::confirmed, total, {}, run_.now() - d.first_sent);
  } else {
    report(d.entry, MessageOutcome::not_confirmed, total, "no confirmation from the server");
  }
  // Progress: the wait for the rest starts again.
  if (finish_by_ && !stopping_) finish_by_ = run_.now() + kFinishBound;
}

void OnlineEngine::report(const MessageEntry& entry, MessageOutcome outcome, int attempts,
                          const std::string& reason, std::optional<Clock::duration> elapsed) {
  switch (outcome) {
    case MessageOutcome::confirmed:
      ++confirmed_;
      console_.line("Message to %d (line %ld) confirmed by the server after %d attempt%s",
                    entry.uin, entry.line, attempts, attempts == 1 ? "" : "s");
      break;
    case MessageOutcome::not_confirmed:
      ++not_confirmed_;
      if (reason == kRunEndedFirst) {
        console_.line("Message to %d (line %ld) not confirmed by the server: %s", entry.uin,
                      entry.line, reason.c_str());
      } else {
        console_.line("Message to %d (line %ld) not confirmed by the server after %d attempts",
                      entry.uin, entry.line, attempts);
      }
      break;
    case MessageOutcome::not_sent:
      ++not_sent_;
      if (entry.uin > 0) console_.line("Message to %d (line %ld) not sent", entry.uin, entry.line);
      break;
    case MessageOutcome::sent:
      break;
  }
  if (outcome != MessageOutcome::confirmed && entry.uin > 0) unconfirmed_.push_back(entry);
  OutcomeEvent event;
  event.outcome = outcome;
  event.to = entry.uin;
  event.line = entry.line;
  event.attempts = attempts;
  if (elapsed) event.elapsed_ms = milliseconds_of(*elapsed);
  event.reason = reason;
  console_.event(outcome_json(event));
}

void OnlineEngine::requeue_in_flight() {
  for (auto it = in_flight_.rbegin(); it != in_flight_.rend(); ++it) {
    // The sends on this connection: all of them when it was given up, at
    // least the first one otherwise.
    it->earlier_attempts += std::max(1, it->attempts_here);
    it->attempts_here = 0;
    waiting_.push_front(std::move(*it));
  }
  in_flight_.clear();
}

// --- The end ----------------------------------------------------------------

bool OnlineEngine::finished() const {
  if (stopping_) return in_flight_.empty() || link_ != Link::online;
  if (settings_.listen) return false;
  const bool input_done = !source_ || (source_ended_ && stream_.done());
  return input_done && waiting_.empty() && in_flight_.empty();
}

void OnlineEngine::begin_stop() {
  stopping_ = true;
  if (settings_.log_level >= 1) console_.line("Stopping: finishing what is in flight");
  finish_by_ = run_.now() + kFinishBound;
}

int OnlineEngine::finish(int status) {
  if (link_ == Link::online && session_.status() == ConnectionStatus::alive) {
    console_.line("Logging out");
    session_.logout();
    announce("logged_out");
  }
  session_.disconnect();
  // In flight: sent once at least on this connection.
  for (const Delivery& d : in_flight_) {
    report(d.entry, MessageOutcome::not_confirmed, d.earlier_attempts + 1, kRunEndedFirst);
  }
  in_flight_.clear();
  // Waiting: never sent, or sent on a connection that was lost.
  for (const Delivery& d : waiting_) {
    report(d.entry, d.earlier_attempts > 0 ? MessageOutcome::not_confirmed : MessageOutcome::not_sent,
           d.earlier_attempts, kRunEndedFirst);
  }
  waiting_.clear();
  console_.line("%zu of %zu messages confirmed by the server", confirmed_, entries_);
  if (settings_.unconfirmed_file && !unconfirmed_.empty()) {
    std::vector<const MessageEntry*> rest;
    for (const MessageEntry& entry : unconfirmed_) rest.push_back(&entry);
    if (const int error = write_entries_atomically(*settings_.unconfirmed_file, rest)) {
      console_.error("Cannot write the unconfirmed messages to %s [%d:%s]",
                     settings_.unconfirmed_file->c_str(), error, std::strerror(error));
      status = kExitFailure;
    }
  }
  if (status == kExitSuccess && run_.inbox_failed) status = kExitFailure;
  if (status == kExitSuccess && confirmed_ < entries_) status = kExitUnconfirmed;
  SummaryEvent summary;
  summary.messages = entries_;
  summary.confirmed = confirmed_;
  summary.not_confirmed = not_confirmed_;
  summary.not_sent = not_sent_;
  summary.arrivals = run_.arrivals;
  summary.reconnects = reconnects_;
  summary.status = status & 0xFF;
  console_.event(summary_json(summary));
  return status;
}

}  // namespace

Clock::duration reconnect_wait(int attempt, std::uint32_t random) {
  Clock::duration full = kFirstReconnectWait;
  for (int i = 1; i < attempt && full < kLongestReconnectWait; ++i) full *= 2;
  full = std::min(full, kLongestReconnectWait);
  const auto half = std::chrono::duration_cast<std::chrono::milliseconds>(full / 2);
  const long long spread = half.count() + 1;
  return half + std::chrono::milliseconds(static_cast<long long>(random % spread));
}

int stay_online(Run& run) { return OnlineEngine(run).go(); }

}  // namespace dovetel::front
