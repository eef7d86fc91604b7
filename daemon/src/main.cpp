// doveteld: keeps accounts online and takes the requests of many scripts
// at once, as JSON-RPC 2.0 lines on a UNIX socket or on standard input and
// output (--stdio), and over HTTP (--http), on one poll loop.
#include <getopt.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "accounts.hpp"
#include "client_connection.hpp"
#include "console.hpp"
#include "daemon.hpp"
#include "http_address.hpp"
#include "http_server.hpp"
#include "run_environment.hpp"
#include "settings.hpp"
#include "token_file.hpp"
#include "unix_listener.hpp"

namespace {

using dovetel::Clock;
using dovetel::Session;
using namespace dovetel::daemon;

constexpr char kVersion[] = "doveteld 0.06pre";
// Returned for bad options and for whatever serve cannot set up: accounts, socket, token file or
// HTTP front.
constexpr int kExitRefused = 1;

// The most clients --max-clients allows.
constexpr std::size_t kMostClients = 1024;

// Once parse_options has succeeded, accounts is not empty, socket is not set together with stdio,
// and http and http_token_file are both set or both absent. serve relies on this.
struct Options {
  std::vector<std::string> accounts;
  std::optional<std::string> socket;
  bool stdio = false;
  std::optional<HttpAddress> http;
  std::optional<std::string> http_token_file;
  std::size_t max_clients = kMaxClients;
};

void print_help() {
  std::printf(
      "usage: doveteld [--account FILE]... [--socket PATH | --stdio] [--max-clients N]\n"
      "                [--http [ADDR:]PORT --http-token-file FILE]\n"
      "\n"
      "Keeps the accounts online and takes JSON-RPC 2.0 requests, one a line:\n"
      "send, subscribe, unsubscribe, status, accounts.\n"
      "\n"
      "  --account FILE  an account, in the format of ~/.dovetelrc, private to you;\n"
      "                  repeatable (default: ~/.dovetelrc)\n"
      "  --socket PATH   the UNIX socket, for lines and for HTTP alike\n"
      "                  (default: $XDG_RUNTIME_DIR/dovetel/socket)\n"
      "  --stdio         serves standard input and output instead, and ends with them\n"
      "  --max-clients N clients served at once on the socket, and over HTTP,\n"
      "                  1 to %zu (default %zu)\n"
      "  --http [ADDR:]PORT\n"
      "                  serves HTTP too: POST /api/v1/rpc, GET /api/v1/events (Server-Sent\n"
      "                  Events), GET /api/v1/check; on 127.0.0.1 unless ADDR (IPv4, or\n"
      "                  IPv6 in brackets) is given\n"
      "  --http-token-file FILE\n"
      "                  the bearer token HTTP requests must carry (but check): the\n"
      "                  first line of FILE, private to you; required with --http\n"
      "  --help          prints this help and exits\n"
      "  --version       prints the version and exits\n",
      kMostClients, kMaxClients);
}

// The options, or the exit status when the program ends here.
std::optional<int> parse_options(int argc, char** argv, Options& into,
                                 dovetel::front::Console& log) {
  // Starting at 256 keeps these values clear of the characters getopt_long returns itself, such as
  // '?' for an unknown option, which falls to the default case.
  enum : int {
    kAccount = 256,
    kSocket,
    kStdio,
    kMaxClientsOption,
    kHttp,
    kHttpTokenFile,
    kHelp,
    kVersionOption
  };
  static const option kOptions[] = {
      {"account", required_argument, nullptr, kAccount},
      {"socket", required_argument, nullptr, kSocket},
      {"stdio", no_argument, nullptr, kStdio},
      {"max-clients", required_argument, nullptr, kMaxClientsOption},
      {"http", required_argument, nullptr, kHttp},
      {"http-token-file", required_argument, nullptr, kHttpTokenFile},
      {"help", no_argument, nullptr, kHelp},
      {"version", no_argument, nullptr, kVersionOption},
      {nullptr, 0, nullptr, 0},
  };
  int option;
  // The short option string is empty, so only the long forms are known.
  while ((option = getopt_long(argc, argv, "", kOptions, nullptr)) != -1) {
    switch (option) {
      case kAccount:
        into.accounts.emplace_back(optarg);
        break;
      case kSocket:
        into.socket = optarg;
        break;
      case kStdio:
        into.stdio = true;
        break;
      case kMaxClientsOption: {
        char* end = nullptr;
        // strtoul sets errno on overflow but does not clear it on success, so an old error would
        // otherwise look like a bad number.
        errno = 0;
        const unsigned long n = std::strtoul(optarg, &end, 10);
        // "abc" leaves end at the start, "12x" leaves it at the x, and "0" and "1025" are out of
        // range. The minus sign needs its own test because strtoul accepts it and wraps the value
        // round.
        if (errno != 0 || end == optarg || *end != '\0' || n < 1 || n > kMostClients ||
            optarg[0] == '-') {
          log.error("Invalid value for --max-clients: %s (1 to %zu)", optarg, kMostClients);
          return kExitRefused;
        }
        into.max_clients = n;
        break;
      }
      case kHttp:
        into.http = parse_http_address(optarg);
        if (!into.http) {
          log.error("Invalid value for --http: %s (PORT, IPV4:PORT or [IPV6]:PORT, the port 0 to 65535)",
                    optarg);
          return kExitRefused;
        }
        break;
      case kHttpTokenFile:
        into.http_token_file = optarg;
        break;
      case kHelp:
        print_help();
        return EXIT_SUCCESS;
      case kVersionOption:
        std::printf("%s\n", kVersion);
        return EXIT_SUCCESS;
      default:
        log.error("Try doveteld --help");
        return kExitRefused;
    }
  }
  // getopt_long moves arguments that are not options to the end, so whatever is left from optind
  // on was not asked for.
  if (optind < argc) {
    log.error("Unexpected argument: %s", argv[optind]);
    return kExitRefused;
  }
  if (into.stdio && into.socket) {
    log.error("--stdio and --socket exclude each other");
    return kExitRefused;
  }
  // Both or neither: a token file alone would do nothing, and HTTP over TCP without a token would
  // refuse all but the check.
  if (into.http.has_value() != into.http_token_file.has_value()) {
    log.error(into.http ? "--http needs --http-token-file: every request but a check carries its token"
                        : "--http-token-file goes with --http");
    return kExitRefused;
  }
  if (into.accounts.empty()) {
    const std::string home = dovetel::front::home_directory();
    if (home.empty()) {
      log.error("No home directory for ~/.dovetelrc: name an account with --account FILE");
      return kExitRefused;
    }
    // The slash is added only where it is missing: a home of /home/u gets one, and a home of /
    // does not become //.
    into.accounts.push_back(home + (home.back() == '/' ? "" : "/") + dovetel::front::config_name);
  }
  // No value means the program goes on; the help and version options return a status too, that of
  // success.
  return std::nullopt;
}

// One client of the loop: its connection, and what the daemon sees of it.
class Connection final : public Client {
 public:
  // The handlers capture this, so a Connection must stay at one address; the loop holds it through
  // a unique_ptr for that reason. The two descriptors differ for standard input and output and are
  // the same for a socket.
  Connection(int read_fd, int write_fd, dovetel::TimeSource clock, Daemon& daemon)
      : connection(read_fd, write_fd, std::move(clock)), daemon_(daemon) {
    connection.set_line_handler([this](std::string_view line) { daemon_.on_line(*this, line); });
    // Tells the daemon as soon as the connection closes. The object itself stays in the loop's
    // list until the end of the turn, so the daemon must not be left with a reference to it.
    connection.set_closed_handler([this](CloseReason, std::string_view) { daemon_.forget(*this); });
  }
  bool deliver(const std::string& line) override { return connection.send_line(line); }
  bool hand_over(const std::string& line) override { return connection.hand_over(line); }
  void hold() override { connection.hold(); }
  void release() override { connection.release(); }

  ClientConnection connection;

 private:
  Daemon& daemon_;
};

// Turns a deadline into poll's timeout: -1 waits without limit, 0 does not wait. A rest of 0.3 ms
// is rounded up to 1; rounded down, it would be 0 and the loop would spin until the deadline came.
int milliseconds_until(Clock::time_point when) {
  if (when == Clock::time_point::max()) return -1;
  const Clock::time_point now = Clock::now();
  if (when <= now) return 0;
  const long long ms = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// Sets everything up, runs the poll loop until the daemon's shutdown is complete, then writes out
// what is left. What can be refused is tried before daemon.start(), so a bad setting ends the
// program before the accounts are started.
int serve(const Options& options, dovetel::front::Console& log) {
  const LoadedAccounts loaded = load_accounts(options.accounts, log);
  if (loaded.refused) {
    log.error("%s", loaded.refused->c_str());
    return kExitRefused;
  }
  std::unique_ptr<UnixListener> listener;
  // With --stdio there is no listener, and the pointer stays null for the whole run; the loop
  // tests it wherever it is used.
  if (!options.stdio) {
    try {
      const std::string path = options.socket ? *options.socket
                                              : default_socket_path(std::getenv("XDG_RUNTIME_DIR"));
      listener = std::make_unique<UnixListener>(path, options.max_clients);
    } catch (const ListenerError& e) {
      log.error("%s", e.what());
      return kExitRefused;
    }
  }
  std::string token;
  if (options.http_token_file) {
    auto read = read_token_file(*options.http_token_file);
    if (const auto* refused = std::get_if<TokenRefused>(&read)) {
      log.error("%s", refused->why.c_str());
      return kExitRefused;
    }
    token = std::move(std::get<std::string>(read));
  }
  dovetel::front::SystemEnvironment environment;
  environment.catch_stop_signals();
  // Declared before http and clients, which both keep a reference to it: locals are destroyed in
  // reverse order, so the daemon goes after them.
  Daemon daemon(loaded.accounts, environment, log);
  // HTTP on the UNIX socket too, so the front is there with either.
  std::unique_ptr<HttpServer> http;
  // A listener implies the HTTP front. The loop depends on that where it counts connections and
  // adopts one without testing http for null.
  if (options.http || listener) {
    try {
      http = std::make_unique<HttpServer>(options.http, std::move(token), options.max_clients,
                                          daemon, environment.clock());
    } catch (const HttpError& e) {
      log.error("%s", e.what());
      return kExitRefused;
    }
    if (!http->where().empty()) log.error("HTTP on %s", http->where().c_str());
  }
  daemon.start();
  std::vector<std::unique_ptr<Connection>> clients;
  if (options.stdio) {
    clients.push_back(std::make_unique<Connection>(0, 1, environment.clock(), daemon));
  } else {
    log.error("listening on %s", listener->path().c_str());
  }

  // Connections of the socket whose first byte is not read yet: it tells
  // an HTTP request from JSON-RPC lines.
  struct Unsorted {
    // Set to -1 once the descriptor has been closed or has passed to its new owner, which marks
    // the entry for removal.
    int fd;
    Clock::time_point since;
  };
  std::vector<Unsorted> unsorted;
  // Used when a stop begins and again after the loop, which can also end through a failed poll.
  // Emptying the list keeps a descriptor from being closed twice.
  const auto close_unsorted = [&] {
    for (const Unsorted& u : unsorted) close(u.fd);
    unsorted.clear();
  };

  std::vector<pollfd> fds;
  for (;;) {
    // Can run on more than one turn while the shutdown goes on, so the steps must bear repeating:
    // the listener is reset once, the list is then empty, and stop_accepting returns early the
    // second time.
    if (environment.stop_requested() || (options.stdio && clients.empty())) {
      if (listener) listener.reset();  // no new clients
      close_unsorted();
      if (http) http->stop_accepting();
      daemon.begin_shutdown();
    }
    if (daemon.shutdown_complete()) break;

    // What to wait for: each session's descriptors, the listener, each
    // client's, and the stop signal's.
    fds.clear();
    // Holds, for each session, the index just past its last descriptor in fds. Sessions with 2 and
    // 1 descriptors give 2 and 3: the first owns slots 0 and 1, the second slot 2. A session with
    // none repeats the previous end.
    std::vector<std::size_t> session_end;
    // Starts from the daemon's own next wake-up and is lowered by each deadline found below, so
    // the wait ends at the earliest.
    Clock::time_point until = daemon.next_wakeup();
    for (std::size_t i = 0; i < daemon.session_count(); ++i) {
      Session& session = daemon.session(i);
      Session::SocketInterest interest[Session::kMaxSockets];
      const std::size_t n = session.sockets(interest, Session::kMaxSockets);
      for (std::size_t k = 0; k < n; ++k) {
        fds.push_back(pollfd{interest[k].fd,
                             static_cast<short>((interest[k].read ? POLLIN : 0) |
                                                (interest[k].write ? POLLOUT : 0)),
                             0});
      }
      session_end.push_back(fds.size());
      until = std::min(until, session.next_deadline());
    }
    // The positions are noted while fds is filled, because the results are found again by index
    // after the poll. Groups must be read back in the order they were added.
    const std::size_t listener_at = fds.size();
    if (listener) fds.push_back(pollfd{listener->fd(), POLLIN, 0});
    const std::size_t clients_at = fds.size();
    // Two slots for each client, read then write, even when neither is wanted: the code after the
    // poll finds client i at clients_at + 2 * i.
    for (const auto& client : clients) {
      const ClientConnection& c = client->connection;
      // A descriptor not wanted is left out (-1): a pipe's hang-up would
      // wake the wait even when nothing is asked of it.
      fds.push_back(pollfd{c.wants_read() ? c.read_fd() : -1, POLLIN, 0});
      fds.push_back(pollfd{c.wants_write() ? c.write_fd() : -1, POLLOUT, 0});
      if (const auto deadline = c.next_deadline()) until = std::min(until, *deadline);
    }
    const std::size_t unsorted_at = fds.size();
    for (const Unsorted& u : unsorted) {
      fds.push_back(pollfd{u.fd, POLLIN, 0});
      // Wakes the loop in time to close a connection that has not sent its first byte.
      until = std::min(until, u.since + kIdleLineTimeout);
    }
    const std::size_t http_at = fds.size();
    if (http) {
      fds.push_back(pollfd{http->fd(), POLLIN, 0});
      if (const auto deadline = http->next_deadline()) until = std::min(until, *deadline);
    }
    const std::size_t stop_at = fds.size();
    // A stop signal makes this descriptor readable, so it ends the wait even if it arrives just
    // before poll is entered.
    fds.push_back(pollfd{dovetel::front::SystemEnvironment::stop_fd(), POLLIN, 0});

    // An interruption by a signal is no failure: the turn goes on, timers included, and the stop
    // is noticed at the top of the next one.
    if (poll(fds.data(), fds.size(), milliseconds_until(until)) < 0 && errno != EINTR) {
      log.error("poll failed [%d:%s]", errno, std::strerror(errno));
      break;
    }
    if (fds[stop_at].revents != 0) dovetel::front::SystemEnvironment::drain_stop();

    std::size_t begin = 0;
    for (std::size_t i = 0; i < daemon.session_count(); ++i) {
      Session& session = daemon.session(i);
      // Looks at this session's own slice of fds, from the previous session's end to its own. This
      // needs the sessions to be the same, in the same order, as when fds was filled.
      const bool ready = std::any_of(fds.begin() + static_cast<long>(begin),
                                     fds.begin() + static_cast<long>(session_end[i]),
                                     [](const pollfd& p) { return p.revents != 0; });
      begin = session_end[i];
      if (ready) session.process();
      // The status is asked after process(), which may have changed it, so a session no longer
      // alive gets no timer call.
      if (session.status() == dovetel::ConnectionStatus::alive) session.on_timer();
    }
    if (listener && fds[listener_at].revents != 0) {
      // The count covers the three places a connection can be: JSON-RPC clients, those not yet
      // sorted, and HTTP ones, over TCP too. Leaving one out would let the total pass
      // --max-clients.
      listener->on_readable(clients.size() + unsorted.size() + http->connections(), [&](int fd) {
        unsorted.push_back(Unsorted{fd, Clock::now()});
      });
    }
    const Clock::time_point now = Clock::now();
    // Each connection polled whose first byte came goes where it belongs;
    // one that ends first, or says nothing for kIdleLineTimeout, is closed.
    for (std::size_t i = 0; i < http_at - unsorted_at; ++i) {
      Unsorted& u = unsorted[i];
      if (fds[unsorted_at + i].revents != 0) {
        char first = 0;
        // Peeking leaves the byte in the socket, so whoever gets the connection reads its request
        // whole.
        const ssize_t n = recv(u.fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 1 && first >= 'A' && first <= 'Z') {
          http->adopt(u.fd);
        } else if (n == 1) {
          // The Connection takes over the descriptor, for reading and for writing, and is appended
          // at the end, which leaves the positions of the polled clients as they were.
          clients.push_back(std::make_unique<Connection>(u.fd, u.fd, environment.clock(), daemon));
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
          // Nothing to read after all: the entry keeps its descriptor and its start time, and
          // waits for another turn.
          continue;
        } else {
          close(u.fd);
        }
        u.fd = -1;
      } else if (now - u.since >= kIdleLineTimeout) {
        close(u.fd);
        u.fd = -1;
      }
    }
    std::erase_if(unsorted, [](const Unsorted& u) { return u.fd < 0; });
    // Only the clients that were polled: one accepted just now waits for
    // the next turn.
    const std::size_t polled = (unsorted_at - clients_at) / 2;
    for (std::size_t i = 0; i < polled && i < clients.size(); ++i) {
      ClientConnection& c = clients[i]->connection;
      // Closed is asked again before writing, because reading may have ended the connection.
      // Closed clients stay in the list until the end of the turn, so the indexes still match fds.
      if (!c.closed() && fds[clients_at + 2 * i].revents != 0) c.on_readable();
      if (!c.closed() && fds[clients_at + 2 * i + 1].revents != 0) c.on_writable();
      // Called for polled clients whether or not they had anything ready, since their deadlines
      // helped set the length of the wait.
      c.on_timer(now);
    }
    // HTTP's requests in, the sends they queued out, and the answers known
    // by then written; what HTTP took in while writing is sent too (an
    // answer it brings resumes its request, which wakes the next wait).
    if (http) http->run();
    daemon.after_turn();
    // The second run writes the answers after_turn produced. It returns true only if it handed new
    // requests to the daemon, and the daemon then gets one more turn before the loop waits.
    if (http && http->run()) daemon.after_turn();
    // Done last, when neither an index into fds nor the daemon refers to a closed client any more.
    std::erase_if(clients, [](const auto& client) { return client->connection.closed(); });
  }
  // The rest of what was owed, answered, then every account logged out;
  // what the clients can take of it now.
  close_unsorted();
  // Must come before the writing below: it produces the last answers, which drain() and the
  // clients then send.
  daemon.finish();
  if (http) http->drain();
  for (const auto& client : clients) {
    // One attempt for each client still open; what it cannot take now is not waited for, unlike
    // HTTP, whose drain has a time bound.
    if (!client->connection.closed()) client->connection.on_writable();
  }
  return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
  // A client that goes away mid-write must not end the daemon (--stdio
  // writes to a pipe).
  std::signal(SIGPIPE, SIG_IGN);
  dovetel::front::Console log(stderr, stderr);
  log.set_name("doveteld");
  Options options;
  // A value here ends the program with that status, be it a refusal or the success of --help and
  // --version.
  if (const auto status = parse_options(argc, argv, options, log)) return *status;
  try {
    return serve(options, log);
  } catch (const std::bad_alloc&) {
    // Reached once serve's locals have been destroyed, so their memory has been given back before
    // the message is written.
    log.error("out of memory");
    return EXIT_FAILURE;
  }
}
