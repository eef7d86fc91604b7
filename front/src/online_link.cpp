/*
 * Keeps a session logged in to the server, connecting again after growing waits, and carries
 * queued messages over it until each has an outcome. Session hooks settle messages or set flags;
 * after_turn reads those flags and the session's status and moves the state on. Messages travel
 * from waiting_ to in_flight_, and back to the front of waiting_ when a connection is lost. start
 * must come first, since it installs the hooks that the rest relies on.
 */
#include "online_link.hpp"

#include <algorithm>
#include <utility>

#include "engine.hpp"

namespace dovetel::front {

namespace {

bool is_message(Operation operation) {
  return operation == Operation::message || operation == Operation::url_message;
}

}  // namespace

// The full wait doubles with each attempt up to the longest, and the loop stops there, so a large
// attempt number cannot overflow it. The result lies between half and all of it: for a full wait
// of 8000 ms, 4000 + random % 4001 gives 4000 to 8000 ms.
Clock::duration reconnect_wait(int attempt, std::uint32_t random) {
  Clock::duration full = kFirstReconnectWait;
  for (int i = 1; i < attempt && full < kLongestReconnectWait; ++i) full *= 2;
  full = std::min(full, kLongestReconnectWait);
  const auto half = std::chrono::duration_cast<std::chrono::milliseconds>(full / 2);
  const long long spread = half.count() + 1;
  return half + std::chrono::milliseconds(static_cast<long long>(random % spread));
}

OnlineLink::OnlineLink(Session& session, LinkEnvironment& environment, LinkSettings settings,
                       Listener& listener)
    : session_(session),
      environment_(environment),
      settings_(std::move(settings)),
      listener_(listener),
      clock_(environment.clock()) {}

// The hooks capture this, so they must not outlive the link; the session in turn must outlive the
// link.
OnlineLink::~OnlineLink() {
  session_.hooks().on_logged_in = nullptr;
  session_.hooks().on_acked = nullptr;
  session_.hooks().on_give_up = nullptr;
}

void OnlineLink::install_hooks() {
  SessionHooks& hooks = session_.hooks();
  // The owner's own hook for the login, if it has one, still runs.
  hooks.on_logged_in = [this, owners = std::move(hooks.on_logged_in)] {
    logged_in_ = true;
    if (owners) owners();
  };
  // Unlike the login hook, this one and the next replace whatever the owner had set.
  hooks.on_acked = [this](const AckEvent& e) {
    // Holds the send time of the latest packet known to be answered; max keeps a late answer to an
    // older packet from moving it back.
    answered_through_ = std::max(answered_through_, now() - e.elapsed);
    if (is_message(e.operation)) settle(e.tag, true, e.attempts);
  };
  hooks.on_give_up = [this](const GiveUpEvent& e) {
    // Nothing sent since this packet has been answered: the server is not
    // answering at all.
    const bool silent = answered_through_ < now() - e.elapsed;
    // Only noted here; after_turn does the disconnecting. A packet sent at 10 s and given up at 40
    // s means silence if answered_through_ is 5 s, but not if it is 25 s.
    if (e.operation == Operation::login) {
      login_given_up_ = true;
    } else if (silent) {
      // The connection is made anew and the message sent again on it.
      server_silent_ = true;
      // Remembers how often the message went out on this connection, for requeue_in_flight to add
      // to its total.
      for (Pending& p : in_flight_) {
        if (p.tag == e.tag && is_message(e.operation)) p.attempts_here = e.attempts;
      }
    } else if (is_message(e.operation)) {
      // The server answers other packets, so a new connection is not called for and this message
      // alone ends unconfirmed.
      settle(e.tag, false, e.attempts);
    }
  };
}

void OnlineLink::start() {
  session_.set_acknowledged_sending(true, confirmed_retry());
  session_.set_keep_alive_interval(settings_.keep_alive);
  // Before connect, which can start the login at once.
  install_hooks();
  connect();
}

void OnlineLink::queue(std::uint64_t id) { waiting_.push_back(Pending{id}); }

void OnlineLink::connect() {
  // Both flags speak of the previous connection; left set, they would end the new one.
  login_given_up_ = false;
  server_silent_ = false;
  const std::error_code why =
      environment_.connect(session_, settings_.host.c_str(), settings_.port);
  if (why) return attempt_failed(why.message());
  state_ = State::connecting;
  // The session may be alive as soon as connect returns, and then the login need not wait for a
  // turn.
  if (session_.status() == ConnectionStatus::alive) start_login();
}

void OnlineLink::start_login() {
  listener_.on_connection("connected", {}, 0, std::nullopt);
  state_ = State::logging_in;
  login_deadline_ = now() + settings_.login_budget;
  session_.login(kStatusOnline);
}

Clock::time_point OnlineLink::next_wakeup() const {
  switch (state_) {
    case State::down:
      // No attempt comes once sending has stopped.
      return sending_ ? next_attempt_ : Clock::time_point::max();
    case State::logging_in:
      return login_deadline_;
    default:
      return Clock::time_point::max();
  }
}

// Moves the state by at most one event per turn, apart from a connection that is alive at once. A
// login that succeeded is looked for before any failure or deadline, so success on the last turn
// still counts.
void OnlineLink::after_turn() {
  const ConnectionStatus status = session_.status();
  switch (state_) {
    case State::ended:
      return;
    case State::down:
      if (sending_ && now() >= next_attempt_) connect();
      break;
    case State::connecting:
      if (status == ConnectionStatus::alive) {
        start_login();
      } else if (status != ConnectionStatus::connecting) {
        // The reason is read before disconnect, while the session still describes how the
        // connection ended.
        const std::error_code why = session_.end_reason();
        session_.disconnect();
        attempt_failed(why ? why.message() : "the connection failed");
      }
      break;
    case State::logging_in:
      if (logged_in_ && status == ConnectionStatus::alive) {
        logged_in();
      } else if (status == ConnectionStatus::ended && !ever_logged_in_) {
        // A refusal on the first connection: the UIN or the password is
        // wrong, and trying again will not mend that.
        session_.disconnect();
        state_ = State::ended;
        listener_.on_login_refused();
      } else if (status != ConnectionStatus::alive) {
        session_.disconnect();
        attempt_failed("the connection ended during the login");
      } else if (login_given_up_ || now() >= login_deadline_) {
        session_.disconnect();
        attempt_failed("no answer to the login");
      }
      break;
    case State::online:
      if (status != ConnectionStatus::alive) {
        const std::error_code why = session_.end_reason();
        lost(why ? why.message() : "the connection ended");
      } else if (server_silent_) {
        session_.disconnect();
        lost("the server stopped answering");
      }
      break;
  }
  // Runs after the switch, so a login completed in this turn sends its first messages straight
  // away.
  if (state_ == State::online) send_what_fits();
}

void OnlineLink::logged_in() {
  state_ = State::online;
  // A login clears the count, so both the waits and the retry limit start afresh at the next loss.
  failures_ = 0;
  if (ever_logged_in_) ++reconnects_;
  ever_logged_in_ = true;
  listener_.on_connection("logged_in", {}, 0, std::nullopt);
}

void OnlineLink::lost(const std::string& why) {
  logged_in_ = false;
  // Everything unanswered goes back to the queue before the listener hears of the loss or of a
  // final give-up, so held() already shows it as waiting.
  requeue_in_flight();
  listener_.on_connection("lost", why, 0, std::nullopt);
  state_ = State::down;
  attempt_failed(why);
}

void OnlineLink::attempt_failed(const std::string& why) {
  logged_in_ = false;
  state_ = State::down;
  ++failures_;
  // The limit counts failures in a row, and a lost connection is one of them: with 2 the third
  // failure ends the link, with 0 the first does. When unset, attempts go on without end.
  if (settings_.retry_connect && failures_ > *settings_.retry_connect) {
    state_ = State::ended;
    listener_.on_gave_up(why, failures_);
    return;
  }
  const Clock::duration wait = reconnect_wait(failures_, environment_.random());
  next_attempt_ = now() + wait;
  listener_.on_connection("reconnecting", why, failures_, wait);
}

void OnlineLink::send_what_fits() {
  while (!waiting_.empty() && sending_ &&
         in_flight_.size() < static_cast<std::size_t>(kMaxMessagesInFlight) &&
         session_.in_flight() < kMaxInFlight && session_.status() == ConnectionStatus::alive) {
    Pending p = waiting_.front();
    waiting_.pop_front();
    // Every send gets a new tag, so an answer to a send on an earlier connection no longer matches
    // anything.
    p.tag = next_tag_++;
    // Kept across connections, so the elapsed time runs from the very first send.
    if (p.earlier_attempts == 0) p.first_sent = now();
    // A send refused because the connection just ended: the next turn
    // finds it lost and sends the message again on the next connection.
    const bool sent = listener_.send(p.id, p.tag);
    // Recorded even when the send was refused, so that requeue_in_flight finds it and the message
    // is not dropped.
    in_flight_.push_back(p);
    if (!sent) break;
  }
}

void OnlineLink::settle(std::uint64_t tag, bool confirmed, int attempts) {
  const auto it = std::find_if(in_flight_.begin(), in_flight_.end(),
                               [tag](const Pending& p) { return p.tag == tag; });
  // An unknown tag is ignored, so no message is reported twice.
  if (it == in_flight_.end()) return;
  const Pending p = *it;
  // Removed before the listener is told, so held() no longer lists it during that call. Two
  // attempts on earlier connections and one here are reported as 3.
  in_flight_.erase(it);
  listener_.on_outcome(p.id, confirmed, p.earlier_attempts + attempts, now() - p.first_sent);
}

void OnlineLink::requeue_in_flight() {
  // Walking backwards while pushing to the front keeps the order: 1 and 2 in flight with 3 waiting
  // become 1, 2, 3.
  for (auto it = in_flight_.rbegin(); it != in_flight_.rend(); ++it) {
    // The sends on this connection: all of them when it was given up, at
    // least the first one otherwise.
    it->earlier_attempts += std::max(1, it->attempts_here);
    it->attempts_here = 0;
    waiting_.push_front(*it);
  }
  in_flight_.clear();
}

// Logs out only from a live, logged-in connection. Messages without an outcome stay in their
// lists, where held() can still report them.
void OnlineLink::close() {
  if (state_ == State::online && session_.status() == ConnectionStatus::alive) {
    session_.logout();
    listener_.on_connection("logged_out", {}, 0, std::nullopt);
  }
  session_.disconnect();
  state_ = State::ended;
}

std::vector<OnlineLink::Held> OnlineLink::held() const {
  std::vector<Held> all;
  // The current send is not yet in earlier_attempts, hence the + 1. A message that never went out
  // shows 0 in the loop below.
  for (const Pending& p : in_flight_) all.push_back(Held{p.id, p.earlier_attempts + 1});
  for (const Pending& p : waiting_) all.push_back(Held{p.id, p.earlier_attempts});
  return all;
}

}  // namespace dovetel::front
