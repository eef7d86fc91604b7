// One account kept online on its owner's loop: the connection, the login,
// keep-alives, and messages sent with confirmation, at most
// kMaxMessagesInFlight at once. A lost connection, a server that stops
// answering or a server restart does not end it: it connects and logs in
// again, waiting reconnect_wait() between attempts, and sends again what
// was in flight, first. The program's online modes and doveteld's accounts
// both run on it.
//
// The link knows its messages by the owner's ids; the owner keeps what
// they carry and sends them when the link asks (Listener::send). Nothing
// here waits: the owner waits on the session's descriptors until
// next_wakeup(), lets the session process what came, and calls
// after_turn().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "dovetel/session.hpp"

namespace dovetel::front {

inline constexpr Clock::duration kFirstReconnectWait = std::chrono::seconds(1);
inline constexpr Clock::duration kLongestReconnectWait = std::chrono::seconds(60);

// The wait before reconnect attempt `attempt` (from 1) with `random` to
// spread it: between half and all of a second doubled attempt - 1 times,
// at most kLongestReconnectWait.
Clock::duration reconnect_wait(int attempt, std::uint32_t random);

// What a link needs from the world around it: the time, a connection to
// the server, and a number to spread its waits.
class LinkEnvironment {
 public:
  virtual ~LinkEnvironment() = default;
  // The clock; the session runs on it as well.
  virtual TimeSource clock() = 0;
  // Starts the session's connection to the server, as Session::connect.
  virtual std::error_code connect(Session& session, const char* host, int port) = 0;
  virtual std::uint32_t random() = 0;
};

struct LinkSettings {
  std::string host;
  int port = 0;
  // Failed attempts in a row before the link gives up; none: no end.
  std::optional<int> retry_connect;
  Clock::duration keep_alive = std::chrono::seconds(60);
  // How long a login may wait for its reply.
  Clock::duration login_budget = std::chrono::seconds(5);
};

class OnlineLink {
 public:
  enum class State { down, connecting, logging_in, online, ended };

  class Listener {
   public:
    virtual ~Listener() = default;
    // Sends message `id` under `tag` (with send_message or send_url);
    // false when it could not go out.
    virtual bool send(std::uint64_t id, std::uint64_t tag) = 0;
    // Message `id` has its outcome: confirmed, or given up by a server that
    // still answers; `attempts` counts its sends on every connection.
    virtual void on_outcome(std::uint64_t id, bool confirmed, int attempts,
                            Clock::duration since_first_send) = 0;
    // The connection's changes, as the JSON events name them: "connected",
    // "logged_in", "lost" (with why), "reconnecting" (with the attempt and
    // the wait), "logged_out".
    virtual void on_connection(std::string_view state, const std::string& reason, int attempt,
                               std::optional<Clock::duration> wait) = 0;
    // The server refused the login on the first connection; the link has
    // ended.
    virtual void on_login_refused() = 0;
    // --retry-connect's attempts failed in a row; the link has ended.
    virtual void on_gave_up(const std::string& why, int attempts) = 0;
  };

  // A message the link still holds: its id, and its sends so far.
  struct Held {
    std::uint64_t id = 0;
    int attempts = 0;
  };

  OnlineLink(Session& session, LinkEnvironment& environment, LinkSettings settings,
             Listener& listener);
  // Takes its hooks (on_logged_in, on_acked, on_give_up) off the session.
  ~OnlineLink();
  OnlineLink(const OnlineLink&) = delete;
  OnlineLink& operator=(const OnlineLink&) = delete;

  // Sets the session up (acknowledged sending, keep-alives, its hooks) and
  // connects for the first time. The owner installs its own hooks (what
  // arrives, the log, the login) before: an on_logged_in of its own still
  // runs.
  void start();
  // Queues message `id` after those already queued.
  void queue(std::uint64_t id);
  // After the session processed what came and its timers: moves the
  // connection on and sends what fits.
  void after_turn();
  // When after_turn() must run again at the latest (a reconnect attempt, a
  // login's end); max() when only the session's own timers matter.
  Clock::time_point next_wakeup() const;
  // From now on nothing new is sent and no reconnect is tried.
  void stop_sending() { sending_ = false; }
  // Logs out when online; the connection is closed either way, and the
  // link has ended.
  void close();

  State state() const { return state_; }
  bool online() const { return state_ == State::online; }
  std::size_t in_flight() const { return in_flight_.size(); }
  std::size_t waiting() const { return waiting_.size(); }
  int reconnects() const { return reconnects_; }
  // What is still held, in flight first, then waiting, in order; each with
  // its sends so far (one at least for what is in flight).
  std::vector<Held> held() const;

 private:
  struct Pending {
    std::uint64_t id = 0;
    std::uint64_t tag = 0;           // of its send on this connection
    int earlier_attempts = 0;        // its sends on earlier connections
    int attempts_here = 0;           // its sends on this connection, once given up
    Clock::time_point first_sent{};  // its first send of all
  };

  Clock::time_point now() const { return clock_(); }
  void install_hooks();
  void connect();
  void start_login();
  void logged_in();
  void lost(const std::string& why);
  void attempt_failed(const std::string& why);
  void send_what_fits();
  void settle(std::uint64_t tag, bool confirmed, int attempts);
  void requeue_in_flight();

  Session& session_;
  LinkEnvironment& environment_;
  const LinkSettings settings_;
  Listener& listener_;
  TimeSource clock_;

  State state_ = State::down;
  Clock::time_point next_attempt_{};
  Clock::time_point login_deadline_{};
  int failures_ = 0;  // attempts in a row that failed
  int reconnects_ = 0;
  bool ever_logged_in_ = false;
  bool logged_in_ = false;
  bool login_given_up_ = false;
  // The server stopped answering while the connection seemed alive: the
  // connection is dropped and made anew.
  bool server_silent_ = false;
  bool sending_ = true;

  std::deque<Pending> waiting_;
  std::vector<Pending> in_flight_;
  std::uint64_t next_tag_ = 1;
  // The first send of the latest packet the server acknowledged.
  Clock::time_point answered_through_{};
};

}  // namespace dovetel::front
