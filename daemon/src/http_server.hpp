// doveteld's HTTP front, on libmicrohttpd driven by the daemon's own poll
// loop (its epoll descriptor is one more descriptor to wait on; nothing
// here waits, and there are no threads):
//
//   POST /api/v1/rpc     one JSON-RPC request or a batch as the body; the
//                        answer as the response, 200 (application/json),
//                        once it is known: a send's once the server
//                        confirms it or gives it up. A body of
//                        notifications only: 204.
//   GET  /api/v1/events  Server-Sent Events: each notification of every
//                        account (or of ?account=UIN) as "data: LINE".
//   GET  /api/v1/check   200 while the daemon runs; needs no token.
//
// Every request over TCP but check carries "Authorization: Bearer TOKEN",
// the token of --http-token-file (compared in constant time); one without
// it, or with another, is answered 401 before its body is read.
//
// The same front serves the daemon's UNIX socket: a connection there whose
// first byte begins an HTTP request (a capital letter; a JSON-RPC line
// begins with "{", "[" or a space) is handed over (adopt). Its peer is the
// user, as the listener checked, so it needs no token, like the socket's
// other clients.
//
// Bounds: a body of at most kMaxRequestSize (413 beyond, its bytes not
// kept); at most max_clients connections; a connection that takes no
// byte for kHttpConnectionTimeout is closed (an event stream that waits for
// events is exempt, and gets a comment every kEventsKeepAlive so that a
// dead peer is found); an event stream's queue holds at most
// kMaxQueuedBytes, and the notification that would overflow it ends the
// stream with a client_too_slow error event: what it did not take stays
// unacknowledged, as on the UNIX socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "client_connection.hpp"
#include "daemon.hpp"
#include "http_address.hpp"

struct MHD_Daemon;
struct MHD_Connection;

namespace dovetel::daemon {

// A connection that neither sends nor takes a byte this long is closed.
inline constexpr std::chrono::seconds kHttpConnectionTimeout{30};
// An event stream with nothing to say sends a comment this often.
inline constexpr std::chrono::seconds kEventsKeepAlive{15};
// After the daemon's last answers, how long the front may take to write
// them before it closes.
inline constexpr std::chrono::seconds kHttpDrainBound{2};

class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class HttpServer {
 public:
  // Listens on `address` (port 0: any free one, which where() tells), or
  // on nothing (only adopted connections: no token is then needed). An
  // event stream keeps at most `max_queued_bytes`. HttpError when it
  // cannot.
  HttpServer(const std::optional<HttpAddress>& address, std::string token,
             std::size_t max_clients, Daemon& daemon, TimeSource clock,
             std::size_t max_queued_bytes = kMaxQueuedBytes);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // "127.0.0.1:8080": the address and the port listened on; empty when none.
  const std::string& where() const { return where_; }

  // Takes a connection of the UNIX socket whose first byte is an HTTP
  // request's; closes it when the front cannot take it.
  void adopt(int fd);
  // Connections open, over TCP and adopted.
  std::size_t connections() const;

  // --- For the poll loop ----------------------------------------------------
  // Wait for POLLIN on fd(), at most until next_deadline(), then call
  // run(). run() is also due after anything the daemon did (an answer, a
  // notification) and is cheap when nothing is ready, so the loop calls it
  // on every turn. True when it handed requests to the daemon, which then
  // has work (Daemon::after_turn) before the loop waits again.
  int fd() const;
  std::optional<Clock::time_point> next_deadline() const;
  bool run();

  // --- For a stop ---------------------------------------------------------------
  // No new connections; those open are served.
  void stop_accepting();
  // Ends the event streams and writes what is owed, for at most
  // kHttpDrainBound; after Daemon::finish().
  void drain();

  // Connections open, for the tests and the log.
  std::size_t exchanges() const;

  class Exchange;

 private:
  struct Callbacks;
  friend struct Callbacks;
  enum class ExchangeKind { rpc, events };

  Exchange* open(ExchangeKind kind, MHD_Connection* connection);
  void listen_on(const HttpAddress& address);

  // Whether the request carries the token.
  bool authorized(MHD_Connection* connection) const;
  void forget(Exchange* exchange);

  Daemon& daemon_;
  TimeSource clock_;
  std::string token_;
  std::string where_;
  std::size_t max_queued_bytes_;
  MHD_Daemon* mhd_ = nullptr;
  int listen_fd_ = -1;
  // Every request in progress; owned here, ended by MHD's completion call.
  std::vector<std::unique_ptr<Exchange>> open_;
  bool handed_ = false;  // requests given to the daemon in this run
};

}  // namespace dovetel::daemon
