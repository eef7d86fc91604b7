// doveteld's core: its accounts kept online, each a Session on an
// OnlineLink, and the requests of its clients, whatever carries them (a
// UNIX socket, standard input and output, HTTP). Nothing here waits: the
// program's loop waits on the sessions' descriptors and the clients', then
// lets the sessions process what came and calls after_turn().
//
// Texts travel as UTF-8, in the requests and in the events: the sessions
// convert them to and from the wire's code page.
//
// What arrives is acknowledged to the server only once it is kept: handed
// to at least one subscriber that keeps up (Client::hand_over), or
// appended to the account's inbox file. Otherwise it is declined and waits
// on the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts.hpp"
#include "console.hpp"
#include "online_link.hpp"
#include "rpc_request.hpp"

namespace dovetel::daemon {

// How long a stop waits for what is in flight before answering the rest
// with shutting_down.
inline constexpr Clock::duration kShutdownBound = std::chrono::seconds(10);

// Where the daemon's answers and notifications for one client go. A client
// that cannot take a line (its queue is full) says so; the daemon then
// counts the line as not handed over.
class Client {
 public:
  virtual ~Client() = default;
  // Takes one line (without its line feed); false when it cannot.
  virtual bool deliver(const std::string& line) = 0;
  // Takes a line that keeps a message (an arrival): true only when the
  // client has it now, not merely queued: its output is written up to this
  // line's start and at least the line's first byte is taken. A client
  // behind on its output declines it, and the message stays on the server,
  // so that nothing acknowledged waits in a queue a slow client may lose.
  virtual bool hand_over(const std::string& line) { return deliver(line); }
  // An answer is owed (a send waits for the server): a client whose input
  // has ended stays open until release() says it was delivered.
  virtual void hold() {}
  virtual void release() {}
  // Whether notifications can reach it. An HTTP request gets one answer
  // and no more: subscriptions come through the event stream instead.
  virtual bool takes_notifications() const { return true; }
};

struct Batch;

class Daemon {
 public:
  Daemon(std::vector<Account> accounts, front::LinkEnvironment& environment,
         front::Console& log);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Every account connects and logs in.
  void start();

  // A line of a client (a request or a batch): answered at once, or, for
  // a send, once its outcome is known.
  void on_line(Client& client, std::string_view line);
  // The client is gone: its subscriptions end, and the answers it waits
  // for are dropped (the messages are still sent).
  void forget(Client& client);

  // The accounts' sessions, for the loop to wait on and to process.
  std::size_t session_count() const;
  Session& session(std::size_t index);
  // After the sessions processed what came and their timers.
  void after_turn();
  // When after_turn() must run again at the latest.
  Clock::time_point next_wakeup() const;

  // A stop: no new sends; what is in flight gets kShutdownBound.
  void begin_shutdown();
  // Whether the stop is complete: nothing in flight, or the bound passed.
  bool shutdown_complete() const;
  // Answers what is left with shutting_down and logs every account out.
  void finish();

 private:
  class Online;

  // The response to one request of a line, unless it is answered later
  // (a send) or not at all (a notification).
  std::optional<nlohmann::json> handle(Client& client, const Request& request,
                                       const std::shared_ptr<Batch>& batch);
  // Queues the message; an error response when it cannot be sent.
  std::optional<nlohmann::json> send(Client& client, const Request& request,
                                     const SendParams& params,
                                     const std::shared_ptr<Batch>& batch);
  Online* find(const std::string& name) const;
  // Every account's state, or the named one's.
  nlohmann::json status(const std::optional<std::string>& account) const;
  void subscribe(Client& client, const AccountParams& params, bool on);
  // Hands an event of `account` to its subscribers; whether one took it.
  // An arrival is handed over (Client::hand_over), the rest delivered.
  bool notify(const std::string& account, const std::string& method, const nlohmann::json& params);

  friend class Online;

  std::vector<std::unique_ptr<Online>> online_;
  front::LinkEnvironment& environment_;
  front::Console& log_;
  TimeSource clock_;
  struct Subscription {
    Client* client = nullptr;
    std::optional<std::string> account;  // none: every account
  };
  std::vector<Subscription> subscriptions_;
  bool shutting_down_ = false;
  Clock::time_point shutdown_by_{};
};

}  // namespace dovetel::daemon
