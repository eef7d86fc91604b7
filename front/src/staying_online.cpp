/*
 * Runs one online session from start to summary in a single loop on one thread of control. Entries
 * come from the run's message list or from a followed source cut up by the entry stream. Each gets
 * an id, and the engine keeps the entry while the link handles just the id and asks for it back
 * through send(). The link reports outcomes and connection changes by callback. These update the
 * counters or set ended_, which the loop tests between turns. Every way out after link_.start()
 * goes through finish(), which settles what is still held before it chooses the exit status.
 */
#include "staying_online.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <memory>
#include <string>
#include <vector>

#include "engine.hpp"
#include "online_link.hpp"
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

// Also a marker: report() compares the reason with this text to pick the wording that leaves out
// the number of attempts.
constexpr char kRunEndedFirst[] = "the run ended first";

// Fractions are dropped, not rounded: 1.9 ms gives 1.
long long milliseconds_of(Clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// An unset retry_connect is passed on unset, meaning no bound, while an unset keep-alive becomes
// its default of 60 s here.
LinkSettings link_settings(const SenderSettings& settings) {
  LinkSettings link;
  link.host = settings.server_host;
  link.port = settings.server_port;
  link.retry_connect = settings.retry_connect;
  link.keep_alive = settings.keep_alive_or_default();
  link.login_budget = kLoginBudget;
  return link;
}

class OnlineEngine final : private OnlineLink::Listener {
 public:
  explicit OnlineEngine(Run& run)
      : run_(run),
        session_(run.session),
        console_(run.console),
        settings_(run.settings),
        link_(run.session, run.environment, link_settings(run.settings), *this),
        stream_(run.settings.charset, run.settings.to) {}
  // The session belongs to the run and outlives this object. Its hooks are emptied in the
  // destructor's body, while the members still exist, so no hook set for this run stays behind.
  ~OnlineEngine() override { session_.hooks() = SessionHooks{}; }
  OnlineEngine(const OnlineEngine&) = delete;
  OnlineEngine& operator=(const OnlineEngine&) = delete;

  int go();

 private:
  // --- What the link tells -----------------------------------------------------
  bool send(std::uint64_t id, std::uint64_t tag) override;
  void on_outcome(std::uint64_t id, bool confirmed, int attempts,
                  Clock::duration since_first_send) override;
  void on_connection(std::string_view state, const std::string& reason, int attempt,
                     std::optional<Clock::duration> wait) override;
  void on_login_refused() override;
  void on_gave_up(const std::string& why, int attempts) override;

  // --- The messages -----------------------------------------------------------
  void queue(MessageEntry entry);
  void read_source();
  void take_entries();
  void report(const MessageEntry& entry, MessageOutcome outcome, int attempts,
              const std::string& reason, std::optional<Clock::duration> elapsed = std::nullopt);

  // --- The end ----------------------------------------------------------------
  bool finished() const;
  void begin_stop();
  int finish(int status);

  Run& run_;
  Session& session_;
  Console& console_;
  const SenderSettings& settings_;
  OnlineLink link_;
  std::optional<int> ended_;  // the run's status once it must end

  // The entries the link holds, by their ids.
  std::unordered_map<std::uint64_t, MessageEntry> held_;
  std::uint64_t next_id_ = 1;
  // Malformed entries count in entries_ as well and end up in not_sent_, so one bad line is enough
  // to keep confirmed_ below entries_.
  std::size_t entries_ = 0;
  std::size_t confirmed_ = 0;
  std::size_t not_confirmed_ = 0;
  std::size_t not_sent_ = 0;
  std::vector<MessageEntry> unconfirmed_;  // for --unconfirmed

  std::unique_ptr<MessageSource> source_;
  EntryStream stream_;
  bool source_ended_ = false;
  // Starts at the clock's epoch, which is already past, so the first turn reads a growing file
  // without waiting.
  Clock::time_point next_look_{};  // a growing file at its end: when to read again
  std::vector<char> chunk_;

  bool stopping_ = false;
  // Once the stream has ended or a stop was asked for: the end of the
  // wait for confirmations.
  std::optional<Clock::time_point> finish_by_;
};

// Returns the exit status. The hooks and the queued messages are in place before the link starts.
// A source that cannot be opened ends the run before that, without a summary. If a callback sets
// ended_ during start(), the loop is never entered and finish() gets that status.
int OnlineEngine::go() {
  install_run_hooks(run_);
  run_.environment.catch_stop_signals();
  chunk_.resize(kSourceChunk);
  for (MessageEntry& entry : run_.messages) queue(std::move(entry));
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
  link_.start();
  while (!ended_) {
    // The test of stopping_ makes this happen once; repeated each turn, it would keep moving
    // finish_by_ ahead and the stop would have no bound.
    if (!stopping_ && run_.environment.stop_requested()) begin_stop();
    if (finished()) break;
    const Clock::time_point now = run_.now();
    if (run_.deadline && now >= *run_.deadline) {
      console_.error("The run's time-out ran out after %s s",
                     seconds_text(*settings_.timeout).c_str());
      return finish(kExitUnconfirmed);
    }
    // Leaves with success for now; finish() turns that into kExitUnconfirmed when an entry lacks
    // its confirmation.
    if (finish_by_ && now >= *finish_by_) break;
    // How long this turn may wait.
    Clock::time_point until = std::min(run_.deadline.value_or(Clock::time_point::max()),
                                       link_.next_wakeup());
    if (finish_by_) until = std::min(until, *finish_by_);
    // The limit is tested before the read, not during it. With 4095 entries waiting a read still
    // goes ahead, and take_entries() queues all that it completes, so the count can pass
    // kMaxWaitingEntries for a while.
    const bool wants_input = source_ && !source_ended_ && !stopping_ &&
                             link_.waiting() < kMaxWaitingEntries;
    MessageSource* polled = nullptr;
    // A regular file polls as ready even at its end, so waiting on it would spin. It is read by
    // the clock instead, and just a source that does not grow is given to the wait.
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
    // The status is asked again here because process() may have just found the connection's end.
    // The timer runs on each turn with a live session, whether or not a datagram came.
    if (session_.status() == ConnectionStatus::alive) session_.on_timer();
    // The clock is read afresh: now was taken before the wait, and with it a look that fell due
    // during the wait would be put off by a turn.
    if (wants_input && (wake.source || (source_->grows() && run_.now() >= next_look_))) {
      read_source();
    }
    // Entries completed by this turn's read are queued before the link's own step, so that it
    // already counts them.
    take_entries();
    link_.after_turn();
  }
  if (ended_) return finish(*ended_);
  return finish(kExitSuccess);
}

// --- What the link tells ------------------------------------------------------

bool OnlineEngine::send(std::uint64_t id, std::uint64_t tag) {
  // The entry stays in held_ after a send, since the link may ask for it again on a later
  // connection. The id must still be held: at() throws for an unknown one.
  return send_entry(run_, held_.at(id), tag);
}

// The entry leaves held_ before it is reported, and an id no longer held is ignored, so a second
// outcome cannot count twice. After the end of the stream each outcome renews the wait: with the
// end at 0 s and an outcome at 7 s, the bound moves from 10 s to 17 s. During a stop the bound
// stays fixed.
void OnlineEngine::on_outcome(std::uint64_t id, bool confirmed, int attempts,
                              Clock::duration since_first_send) {
  const auto it = held_.find(id);
  if (it == held_.end()) return;
  const MessageEntry entry = std::move(it->second);
  held_.erase(it);
  if (confirmed) {
    report(entry, MessageOutcome::confirmed, attempts, {}, since_first_send);
  } else {
    report(entry, MessageOutcome::not_confirmed, attempts, "no confirmation from the server");
  }
  // Progress: the wait for the rest starts again.
  if (finish_by_ && !stopping_) finish_by_ = run_.now() + kFinishBound;
}

// Each state gives a JSON event, but just some give a text line, and those for a lost connection
// and a new attempt need log level 1 or more.
void OnlineEngine::on_connection(std::string_view state, const std::string& reason, int attempt,
                                 std::optional<Clock::duration> wait) {
  std::optional<long long> delay_ms;
  if (wait) delay_ms = milliseconds_of(*wait);
  console_.event(connection_json(ConnectionEvent{state, run_.server_name(), reason, attempt,
                                                 delay_ms}));
  const std::string server = run_.server_name();
  if (state == "connected") {
    console_.line("connection ok");
    console_.line("go online");
    console_.line("wait for login");
  } else if (state == "logged_in") {
    if (!held_.empty() || source_) console_.line("send messages");
  } else if (state == "lost" && settings_.log_level >= 1) {
    console_.line("Connection to the server %s lost: %s", server.c_str(), reason.c_str());
  } else if (state == "reconnecting" && settings_.log_level >= 1 && wait) {
    const std::string seconds =
        seconds_text(std::chrono::duration_cast<std::chrono::milliseconds>(*wait));
    console_.line("Connecting to the server %s again in %s s (attempt %d)", server.c_str(),
                  seconds.c_str(), attempt);
  } else if (state == "logged_out") {
    console_.line("Logging out");
  }
}

void OnlineEngine::on_login_refused() {
  console_.error("The server %s refused the login of UIN %d", run_.server_name().c_str(),
                 settings_.own_uin);
  // Only noted here, because this runs inside a call from the link. The loop ends after the turn,
  // and finish() then closes the link from outside its callback.
  ended_ = kExitFailure;
}

void OnlineEngine::on_gave_up(const std::string& why, int attempts) {
  console_.error("Cannot reach the server %s: %s; gave up after %d attempts",
                 run_.server_name().c_str(), why.c_str(), attempts);
  ended_ = kExitFailure;
}

// --- The messages -----------------------------------------------------------

void OnlineEngine::queue(MessageEntry entry) {
  ++entries_;
  const std::uint64_t id = next_id_++;
  // Stored before the link learns the id, so that send() finds the entry whenever the link asks.
  held_.emplace(id, std::move(entry));
  link_.queue(id);
}

// Reads until the source has nothing more or the turn's share is used up. For a growing file that
// share is 8 reads of 16 KiB, so 1 MiB takes at least 8 turns. After a full share next_look_ is
// still in the past, and the next turn goes on without a pause.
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
      // The end of a growing file is not the end of the source: an incomplete last entry stays in
      // the stream until more is written.
      next_look_ = run_.now() + kFollowInterval;
      return;
    } else if (got.end) {
      source_ended_ = true;
    } else {
      return;  // nothing there now
    }
  }
  // Reached with source_ended_ set by a read error or by the end of a pipe. Either way the stream
  // is told that no more comes, so that it can settle what it still holds. With --listen no bound
  // is set, as the run goes on.
  if (source_ended_) {
    stream_.finish();
    if (!settings_.listen) finish_by_ = run_.now() + kFinishBound;
  }
}

void OnlineEngine::take_entries() {
  const char* name =
      settings_.message_file == "-" ? "standard input" : settings_.message_file->c_str();
  while (auto item = stream_.next()) {
    if (auto* bad = std::get_if<BadEntry>(&*item)) {
      ++entries_;
      console_.error("%s, line %ld: %s; skipped", name, bad->line, bad->what.c_str());
      MessageEntry none;
      none.line = bad->line;
      report(none, MessageOutcome::not_sent, 0, bad->what);
      continue;
    }
    MessageEntry& entry = std::get<MessageEntry>(*item);
    warn_of_cut(entry, settings_, console_);
    queue(std::move(entry));
  }
}

// Called once for an entry, with its final outcome: it counts it, prints it, keeps a copy if it
// was not confirmed, and sends the JSON event.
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
  // A copy, since the caller's entry is gone soon after. Entries never sent are kept too, not just
  // those that were sent in vain.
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

// --- The end ----------------------------------------------------------------

bool OnlineEngine::finished() const {
  if (link_.state() == OnlineLink::State::ended) return true;
  // Entries still waiting do not hold up a stop, and without a connection no confirmation can
  // come, so there is nothing to wait for.
  if (stopping_) return link_.in_flight() == 0 || !link_.online();
  if (settings_.listen) return false;
  // The source may have ended while the stream still holds entries to hand out, so both must be
  // done.
  const bool input_done = !source_ || (source_ended_ && stream_.done());
  return input_done && link_.waiting() == 0 && link_.in_flight() == 0;
}

void OnlineEngine::begin_stop() {
  stopping_ = true;
  link_.stop_sending();
  if (settings_.log_level >= 1) console_.line("Stopping: finishing what is in flight");
  finish_by_ = run_.now() + kFinishBound;
}

// The link is closed first, so no outcome can change while the rest is reported. The given status
// is a starting point: success can become a failure or kExitUnconfirmed, and an unconfirmed file
// that cannot be written makes any status kExitFailure.
int OnlineEngine::finish(int status) {
  link_.close();
  // In flight: sent once at least on this connection. Waiting: never
  // sent, or sent on a connection that was lost.
  for (const OnlineLink::Held& h : link_.held()) {
    report(held_.at(h.id), h.attempts > 0 ? MessageOutcome::not_confirmed : MessageOutcome::not_sent,
           h.attempts, kRunEndedFirst);
  }
  held_.clear();
  console_.line("%zu of %zu messages confirmed by the server", confirmed_, entries_);
  if (settings_.unconfirmed_file && !unconfirmed_.empty()) {
    std::vector<const MessageEntry*> rest;
    // The pointers stay valid because nothing is added to unconfirmed_ after this.
    for (const MessageEntry& entry : unconfirmed_) rest.push_back(&entry);
    if (const int error = write_entries_atomically(*settings_.unconfirmed_file, rest)) {
      console_.error("Cannot write the unconfirmed messages to %s [%d:%s]",
                     settings_.unconfirmed_file->c_str(), error, std::strerror(error));
      status = kExitFailure;
    }
  }
  // Tested before the count, so a failed inbox outranks missing confirmations: with 4 of 5
  // confirmed the status is kExitFailure if the inbox failed, else kExitUnconfirmed.
  if (status == kExitSuccess && run_.inbox_failed) status = kExitFailure;
  if (status == kExitSuccess && confirmed_ < entries_) status = kExitUnconfirmed;
  SummaryEvent summary;
  summary.messages = entries_;
  summary.confirmed = confirmed_;
  summary.not_confirmed = not_confirmed_;
  summary.not_sent = not_sent_;
  summary.arrivals = run_.arrivals;
  summary.reconnects = link_.reconnects();
  // The low eight bits, which are what a parent process sees of an exit status; the value returned
  // is not masked.
  summary.status = status & 0xFF;
  console_.event(summary_json(summary));
  return status;
}

}  // namespace

// The engine is a temporary, so its destructor has emptied the session's hooks by the time the
// caller gets the status.
int stay_online(Run& run) { return OnlineEngine(run).go(); }

}  // namespace dovetel::front
