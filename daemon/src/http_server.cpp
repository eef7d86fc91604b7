/*
 * Serves JSON-RPC calls and event streams through libmicrohttpd, driven from the caller's poll
 * loop. A request enters through Callbacks::on_request, gets an Exchange owned by open_, and its
 * JSON goes to Daemon::on_line; the daemon answers by calling deliver on that Exchange, at once or
 * on a later turn. An exchange with nothing to write is suspended, and deliver, run, drain or the
 * destructor resumes it. The completion callback leads to forget, which removes the exchange from
 * the daemon and then from open_. The Daemon is held by reference and must outlive the server.
 */
#include "http_server.hpp"

#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <strings.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>

#include <sodium.h>

namespace dovetel::daemon {

using json = nlohmann::json;

// One request in progress: a POST to /api/v1/rpc, or an event stream. The
// daemon sees it as one of its clients.
class HttpServer::Exchange final : public Client {
 public:
  using Kind = HttpServer::ExchangeKind;

  Exchange(Kind kind, MHD_Connection* connection, TimeSource clock, std::size_t max_queued)
      : kind(kind), connection(connection), clock(std::move(clock)), max_queued(max_queued) {}

  // Takes a line from the daemon. For a POST, and for a stream whose own subscribe request is
  // still being answered, the line fills the answer slot and a second one is refused. Once
  // streaming is set, lines become queued events instead. False means the line was not taken.
  bool deliver(const std::string& line) override {
    if (kind == Kind::rpc || !streaming) {
      // The one answer a request (or a batch) gets.
      if (answer) return false;
      answer = line;
      // Does nothing when the answer comes inside on_line, before the request was suspended;
      // on_request then finds it as soon as on_line returns.
      resume();
      return true;
    }
    if (dropped || ending) return false;
    const std::size_t event_size = line.size() + kEventFraming;
    // The framing counts against the bound: with a limit of 1000 and 900 bytes queued, a line of
    // 100 needs 108, makes 1008 and is dropped, while one of 92 just fits.
    if (queued() + event_size > max_queued) {
      // Too slow: this and what comes after are not taken, and the stream
      // ends once it has written what it holds and the notice.
      dropped = true;
      // The notice is appended past the bound on purpose, or a full queue could not tell the
      // client why the stream ends. Setting dropped first means this happens once.
      append_event(error_line(RpcError::client_too_slow,
                              "the event stream was not read fast enough; it ends here"));
      resume();
      return false;
    }
    append_event(line);
    resume();
    return true;
  }
  // An arrival is taken only while the stream keeps up: the library took
  // all it had queued at its last run, and takes this at its next one.
  bool hand_over(const std::string& line) override {
    // Stricter than deliver: a stream that still had bytes queued after the last run refuses here,
    // even with room left under the bound.
    if (kind != Kind::events || !streaming || dropped || ending || !caught_up) return false;
    return deliver(line);
  }
  // Counts the sends this request still waits for; on_request suspends a request with no answer
  // while the count is above zero.
  void hold() override { ++holds; }
  void release() override { --holds; }
  bool takes_notifications() const override { return kind == Kind::events; }

  std::size_t queued() const { return out.size() - sent; }
  // The line must hold no line break: in Server-Sent Events a break ends the field, and the blank
  // line after it ends the event.
  void append_event(std::string_view line) {
    out.append("data: ").append(line).append("\n\n");
  }
  // A line that begins with a colon is ignored by event stream clients, so it can carry bytes
  // without being taken for a notification.
  void append_comment(std::string_view text) { out.append(": ").append(text).append("\n\n"); }

  // The flag keeps suspend and resume calls to the library in pairs, so callers may use either
  // without knowing the connection's state.
  void suspend() {
    if (suspended) return;
    MHD_suspend_connection(connection);
    suspended = true;
  }
  void resume() {
    if (!suspended) return;
    MHD_resume_connection(connection);
    suspended = false;
  }

  // The event stream's reader: what is queued, or a pause until there is.
  ssize_t read(char* buffer, std::size_t most) {
    // Queued bytes go out before the end is considered, so a dropped or ending stream still writes
    // its last events and the notice.
    if (queued() > 0) {
      const std::size_t n = std::min(most, queued());
      std::memcpy(buffer, out.data() + sent, n);
      // The front of the queue is passed over by an offset rather than erased, which would move
      // the rest at each read. With 40000 bytes queued and 16384 asked for, sent becomes 16384 and
      // queued() 23616.
      sent += n;
      if (sent == out.size()) {
        out.clear();
        sent = 0;
        // A burst's memory is given back once it has drained.
        if (out.capacity() > kKeptOutputCapacity) out.shrink_to_fit();
      }
      // Real output puts off the next keep-alive, as a comment does.
      last_write = clock();
      return static_cast<ssize_t>(n);
    }
    if (dropped || ending) return MHD_CONTENT_READER_END_OF_STREAM;
    // Returning 0 without suspending would have the library ask again on its next run, turning the
    // poll loop into a busy one.
    suspend();
    return 0;
  }

  // "data: " and the blank line after the event.
  static constexpr std::size_t kEventFraming = 8;

  const Kind kind;
  MHD_Connection* const connection;
  TimeSource clock;
  const std::size_t max_queued;
  bool suspended = false;

  // POST: the body, bounded, and the answer once known.
  std::string body;
  bool too_large = false;
  // The library calls on_request again after a resume; this keeps the body from reaching the
  // daemon twice.
  bool dispatched = false;
  bool abandoned = false;  // the front stops before the answer came
  int holds = 0;
  std::optional<std::string> answer;

  // Events: the stream's queue.
  bool streaming = false;
  bool caught_up = true;  // nothing was left queued after the last run
  bool dropped = false;
  bool ending = false;
  std::string out;
  // Offset in out of the first byte not yet given to the library; it goes back to 0 when out is
  // emptied.
  std::size_t sent = 0;
  Clock::time_point last_write{};
};

namespace {

using Exchange = HttpServer::Exchange;

constexpr char kJson[] = "application/json";

MHD_Result respond(MHD_Connection* connection, unsigned status, std::string body,
                   const char* content_type,
                   std::initializer_list<std::pair<const char*, const char*>> headers = {}) {
  // A body that is there ends with a newline; an empty one stays empty, as a 204 needs.
  if (!body.empty()) body.push_back('\n');
  MHD_Response* response =
      MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  if (content_type != nullptr) MHD_add_response_header(response, "Content-Type", content_type);
  MHD_add_response_header(response, "Cache-Control", "no-store");
  for (const auto& [name, value] : headers) MHD_add_response_header(response, name, value);
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  // Gives up only this function's reference; the queued response keeps its own until it is
  // written.
  MHD_destroy_response(response);
  return queued;
}

MHD_Result refuse(MHD_Connection* connection, unsigned status, RpcError code,
                  const std::string& message,
                  std::initializer_list<std::pair<const char*, const char*>> headers = {}) {
  return respond(connection, status, error_line(code, message), kJson, headers);
}

// A plain function, as the library's C interface wants, that passes the call on to the exchange
// given as its context.
ssize_t read_events(void* exchange, std::uint64_t, char* buffer, std::size_t most) {
  return static_cast<Exchange*>(exchange)->read(buffer, most);
}

}  // namespace

struct HttpServer::Callbacks {
  // The library calls this several times for one request: first with *context null once the
  // headers are in, then for each piece of the body, then with a size of 0 at its end, and again
  // after a resume. *context carries the Exchange between these calls.
  static MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url,
                               const char* method, const char*, const char* upload,
                               std::size_t* upload_size, void** context) {
    auto& server = *static_cast<HttpServer*>(cls);
    auto* exchange = static_cast<Exchange*>(*context);
    if (exchange == nullptr) return begin(server, connection, url, method, context);
    if (exchange->kind == Exchange::Kind::events) return MHD_NO;  // answered at its start

    if (*upload_size != 0) {
      if (!exchange->too_large) {
        // Checked before appending, so the kept body stays within the limit even when no length
        // was announced. Later pieces are read and thrown away, and the refusal follows at the end
        // of the body.
        if (exchange->body.size() + *upload_size > kMaxRequestSize) {
          exchange->too_large = true;
          exchange->body.clear();
          exchange->body.shrink_to_fit();
        } else {
          exchange->body.append(upload, *upload_size);
        }
      }
      *upload_size = 0;
      // Setting the size to 0 tells the library the whole piece was consumed; otherwise it would
      // offer the remainder again.
      return MHD_YES;
    }
    if (exchange->too_large) {
      return refuse(connection, MHD_HTTP_CONTENT_TOO_LARGE, RpcError::invalid_request,
                    "request too large: at most " + std::to_string(kMaxRequestSize) + " bytes");
    }
    if (!exchange->dispatched) {
      exchange->dispatched = true;
      // Moved to a local so that a request waiting long for its answer does not keep its body in
      // memory.
      std::string body = std::move(exchange->body);
      // Makes run() return true, so the poll loop gives the daemon its turn for what was just
      // queued.
      server.handed_ = true;
      server.daemon_.on_line(*exchange, body);
    }
    // Looked at before abandoned: the destructor sets abandoned on all open exchanges, and one
    // whose answer is known still gets it.
    if (exchange->answer) return respond(connection, MHD_HTTP_OK, *exchange->answer, kJson);
    if (exchange->abandoned) {
      return refuse(connection, MHD_HTTP_SERVICE_UNAVAILABLE, RpcError::shutting_down,
                    "the daemon is stopping");
    }
    if (exchange->holds > 0) {
      // A send waits for the server: the answer resumes the request.
      exchange->suspend();
      return MHD_YES;
    }
    // Notifications only: nothing to answer.
    return respond(connection, MHD_HTTP_NO_CONTENT, "", nullptr);
  }

  // The request's headers are in: which resource, and whether it may have it.
  static MHD_Result begin(HttpServer& server, MHD_Connection* connection, const char* url,
                          const char* method, void** context) {
    // The path is judged before the token, so an unknown resource gives 404 with or without one,
    // and the check resource needs none.
    const std::string_view path = url;
    const std::string_view verb = method;
    if (path == "/api/v1/check") {
      if (verb != MHD_HTTP_METHOD_GET && verb != MHD_HTTP_METHOD_HEAD) {
        return refuse(connection, MHD_HTTP_METHOD_NOT_ALLOWED, RpcError::invalid_request,
                      "GET /api/v1/check", {{"Allow", "GET, HEAD"}});
      }
      return respond(connection, MHD_HTTP_OK, "", nullptr);
    }
    const bool rpc = path == "/api/v1/rpc";
    if (!rpc && path != "/api/v1/events") {
      return refuse(connection, MHD_HTTP_NOT_FOUND, RpcError::invalid_request,
                    "no such resource: /api/v1/rpc, /api/v1/events and /api/v1/check are served");
    }
    // No Exchange exists yet at this point: a refused request leaves *context null and the daemon
    // hears nothing of it.
    if (!server.authorized(connection)) {
      return refuse(connection, MHD_HTTP_UNAUTHORIZED, RpcError::unauthorized,
                    "a bearer token is required", {{"WWW-Authenticate", "Bearer"}});
    }
    if (rpc) {
      if (verb != MHD_HTTP_METHOD_POST) {
        return refuse(connection, MHD_HTTP_METHOD_NOT_ALLOWED, RpcError::invalid_request,
                      "POST /api/v1/rpc", {{"Allow", "POST"}});
      }
      // A body announced too large is refused before a byte of it is read.
      const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                       MHD_HTTP_HEADER_CONTENT_LENGTH);
      // More than nine characters is refused by length alone, so the conversion cannot overflow:
      // the longest number that reaches it is 999999999.
      if (length != nullptr && (std::strlen(length) > 9 ||
                                std::strtoull(length, nullptr, 10) > kMaxRequestSize)) {
        return refuse(connection, MHD_HTTP_CONTENT_TOO_LARGE, RpcError::invalid_request,
                      "request too large: at most " + std::to_string(kMaxRequestSize) + " bytes");
      }
      *context = server.open(Exchange::Kind::rpc, connection);
      // Accepting without a response lets the library read the body and call on_request with it.
      return MHD_YES;
    }
    if (verb != MHD_HTTP_METHOD_GET) {
      return refuse(connection, MHD_HTTP_METHOD_NOT_ALLOWED, RpcError::invalid_request,
                    "GET /api/v1/events", {{"Allow", "GET"}});
    }
    Exchange* stream = server.open(Exchange::Kind::events, connection);
    *context = stream;
    // Subscribed as a client of the socket would be, by the same request.
    json subscribe = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "subscribe"}};
    // With ?account=123 the request carries params {"account":"123"}; without the argument params
    // is left out. The value stays a string, and the JSON library escapes it.
    if (const char* account =
            MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "account")) {
      subscribe["params"] = {{"account", account}};
    }
    server.handed_ = true;
    server.daemon_.on_line(*stream, subscribe.dump());
    // Parsing with exceptions off gives a discarded value on bad input, which is not an object and
    // so falls into the refusal below. The code relies on on_line having answered before it
    // returned.
    json answer = json::parse(stream->answer.value_or(""), nullptr, false);
    stream->answer.reset();
    // An unknown account becomes 404, any other refusal 400. The stream's Exchange stays in open_
    // until the library reports the request complete.
    if (!answer.is_object() || answer.contains("error")) {
      const bool unknown = answer.is_object() && answer["error"].value("code", 0) ==
                                                     static_cast<int>(RpcError::unknown_account);
      if (!answer.is_object()) answer = json::object();
      answer["id"] = nullptr;  // the request was the stream's own, not the client's
      return respond(connection, unknown ? MHD_HTTP_NOT_FOUND : MHD_HTTP_BAD_REQUEST,
                     answer.dump(), kJson);
    }
    // From here deliver queues events instead of filling the answer slot, so this must follow the
    // reading of the subscribe answer.
    stream->streaming = true;
    // Gives the reader something for its first call, so the client sees the stream begin before
    // there is an event.
    stream->append_comment("subscribed");
    // The library keeps a bare pointer to the exchange and gets no function to free it, because
    // open_ owns it and on_completed ends it.
    MHD_Response* response =
        MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024, read_events, stream, nullptr);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, "Content-Type", "text/event-stream");
    MHD_add_response_header(response, "Cache-Control", "no-store");
    const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return queued;
  }

  // *context is null for requests answered in begin without an Exchange, such as a check or a 401;
  // there is nothing to forget for those.
  static void on_completed(void* cls, MHD_Connection*, void** context,
                           MHD_RequestTerminationCode) {
    auto* exchange = static_cast<Exchange*>(*context);
    if (exchange == nullptr) return;
    *context = nullptr;
    static_cast<HttpServer*>(cls)->forget(exchange);
  }
};

// No thread flag is given, so the library works only inside MHD_run. The socket is made here
// rather than by the library, so that its errors and the port chosen can be told.
HttpServer::HttpServer(const std::optional<HttpAddress>& address, std::string token,
                       std::size_t max_clients, Daemon& daemon, TimeSource clock,
                       std::size_t max_queued_bytes)
    : daemon_(daemon),
      clock_(std::move(clock)),
      token_(std::move(token)),
      max_queued_bytes_(max_queued_bytes) {
  unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
  if (address) {
    listen_on(*address);
    if (address->address.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
  } else {
    flags |= MHD_USE_NO_LISTEN_SOCKET;
  }
  // Without a listening socket the fourth entry becomes MHD_OPTION_END and closes the list early;
  // the last entry closes it otherwise.
  MHD_OptionItem options[] = {
      {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(max_clients), nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, kHttpConnectionTimeout.count(), nullptr},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Callbacks::on_completed), this},
      {listen_fd_ >= 0 ? MHD_OPTION_LISTEN_SOCKET : MHD_OPTION_END, listen_fd_, nullptr},
      {MHD_OPTION_END, 0, nullptr},
  };
  mhd_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &Callbacks::on_request, this,
                          MHD_OPTION_ARRAY, options, MHD_OPTION_END);
  // A constructor that throws gets no destructor call, so the socket is closed here.
  if (mhd_ == nullptr) {
    if (listen_fd_ >= 0) close(listen_fd_);
    throw HttpError("Cannot start the HTTP front" + (where_.empty() ? "" : " on " + where_));
  }
}

void HttpServer::listen_on(const HttpAddress& address) {
  const int family = address.address.ss_family;
  listen_fd_ = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw HttpError(std::string("Cannot make a socket for HTTP: ") + std::strerror(errno));
  const int on = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Keeps an IPv6 listener to IPv6, so listening on [::] does not take the IPv4 port as well.
  if (family == AF_INET6) setsockopt(listen_fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0 ||
      listen(listen_fd_, 64) != 0) {
    // Saved first, because close may change errno before the message is built.
    const int error = errno;
    close(listen_fd_);
    throw HttpError("Cannot listen for HTTP on " + address.text + " [" + std::to_string(error) +
                    ":" + std::strerror(error) + "]");
  }
  // With port 0 the system picks the port, so it is read back from the socket for where().
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &length);
  const unsigned port = family == AF_INET6
                            ? ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port)
                            : ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
  where_ = with_port(address, port);
}

// The peer address is made up here, and its AF_UNIX family is what authorized() goes by to let the
// connection in without a token. Pass in only descriptors whose peer has already been checked.
void HttpServer::adopt(int fd) {
  sockaddr_un peer{};
  peer.sun_family = AF_UNIX;
  // The library closes the descriptor itself when it cannot take it.
  MHD_add_connection(mhd_, fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
}

std::size_t HttpServer::connections() const {
  const MHD_DaemonInfo* info = MHD_get_daemon_info(mhd_, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
  return info != nullptr ? info->num_connections : 0;
}

// Resuming takes effect in the next MHD_run, so that run must come between the loop and
// MHD_stop_daemon. The completion callback may still call forget during both, so open_ and the
// daemon must be alive here.
HttpServer::~HttpServer() {
  // No connection may stay suspended when the library stops.
  for (const auto& exchange : open_) {
    exchange->ending = true;
    exchange->abandoned = true;
    exchange->resume();
  }
  MHD_run(mhd_);
  MHD_stop_daemon(mhd_);
  if (listen_fd_ >= 0) close(listen_fd_);
}

HttpServer::Exchange* HttpServer::open(ExchangeKind kind, MHD_Connection* connection) {
  open_.push_back(std::make_unique<Exchange>(kind, connection, clock_, max_queued_bytes_));
  // Starts the keep-alive interval at the opening; a default time point would make the first
  // comment due at once.
  open_.back()->last_write = clock_();
  return open_.back().get();
}

// The daemon lets go of the client before the object is destroyed; the other order would leave it
// a dangling reference.
void HttpServer::forget(Exchange* exchange) {
  daemon_.forget(*exchange);
  std::erase_if(open_, [&](const auto& e) { return e.get() == exchange; });
}

bool HttpServer::authorized(MHD_Connection* connection) const {
  // A connection of the UNIX socket: its peer is the user.
  const MHD_ConnectionInfo* peer =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (peer != nullptr && peer->client_addr != nullptr && peer->client_addr->sa_family == AF_UNIX) {
    return true;
  }
  // An empty token lets no TCP request in, rather than matching an empty credential.
  if (token_.empty()) return false;
  const char* header = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                   MHD_HTTP_HEADER_AUTHORIZATION);
  if (header == nullptr) return false;
  std::string_view value = header;
  constexpr std::string_view kScheme = "Bearer ";
  // The scheme's name is compared without regard to case, so "bearer abc" passes on to the token
  // comparison with "abc".
  if (value.size() < kScheme.size() ||
      strncasecmp(value.data(), kScheme.data(), kScheme.size()) != 0) {
    return false;
  }
  value.remove_prefix(kScheme.size());
  // The lengths must agree first, since sodium_memcmp reads token_.size() bytes from both sides.
  return value.size() == token_.size() &&
         sodium_memcmp(value.data(), token_.data(), token_.size()) == 0;
}

int HttpServer::fd() const {
  const MHD_DaemonInfo* info = MHD_get_daemon_info(mhd_, MHD_DAEMON_INFO_EPOLL_FD);
  return info != nullptr ? info->epoll_fd : -1;
}

// The earlier of the library's own timeout and the streams' keep-alives. A stream last written at
// second 100 is due at 115; if the library asks to be run in 5 seconds at second 104, the result
// is 109.
std::optional<Clock::time_point> HttpServer::next_deadline() const {
  std::optional<Clock::time_point> next;
  MHD_UNSIGNED_LONG_LONG ms = 0;
  const Clock::time_point now = clock_();
  if (MHD_get_timeout(mhd_, &ms) == MHD_YES) next = now + std::chrono::milliseconds(ms);
  for (const auto& exchange : open_) {
    if (!exchange->streaming) continue;
    const Clock::time_point due = exchange->last_write + kEventsKeepAlive;
    if (!next || due < *next) next = due;
  }
  return next;
}

bool HttpServer::run() {
  handed_ = false;
  const Clock::time_point now = clock_();
  for (const auto& exchange : open_) {
    // A comment goes only to a stream with an empty queue: where bytes wait, they do the same
    // work, and a dropped stream is about to end.
    if (exchange->streaming && !exchange->dropped && exchange->queued() == 0 &&
        now - exchange->last_write >= kEventsKeepAlive) {
      exchange->append_comment("keep-alive");
      exchange->last_write = now;
      exchange->resume();
    }
  }
  MHD_run(mhd_);
  // Measured after the library has written what it could; hand_over reads this until the next run.
  for (const auto& exchange : open_) exchange->caught_up = exchange->queued() == 0;
  return handed_;
}

// Quiescing hands the listening socket back to the caller, who closes it. Setting listen_fd_ to -1
// makes a second call do nothing and keeps the destructor from closing it again.
void HttpServer::stop_accepting() {
  if (mhd_ == nullptr || listen_fd_ < 0) return;
  const MHD_socket fd = MHD_quiesce_daemon(mhd_);
  if (fd >= 0) close(fd);
  listen_fd_ = -1;
}

// Marks what is open as ending and wakes it: streams finish their queue, answered calls are
// written, and calls without an answer get 503. It then runs its own small poll loop until open_
// is empty or the bound has passed.
void HttpServer::drain() {
  for (const auto& exchange : open_) {
    exchange->ending = true;
    if (exchange->kind == Exchange::Kind::rpc && !exchange->answer) exchange->abandoned = true;
    exchange->resume();
  }
  const Clock::time_point until = clock_() + kHttpDrainBound;
  for (;;) {
    MHD_run(mhd_);
    const Clock::time_point now = clock_();
    if (open_.empty() || now >= until) break;
    Clock::time_point wake = until;
    if (const auto next = next_deadline()) wake = std::min(wake, *next);
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    // Waits on the library's epoll descriptor alone, so nothing else of the daemon is served
    // during this time. The wait is rounded up, so it does not wake just before the deadline and
    // spin.
    pollfd p{fd(), POLLIN, 0};
    poll(&p, 1, static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX)));
  }
}

std::size_t HttpServer::exchanges() const { return open_.size(); }

}  // namespace dovetel::daemon
