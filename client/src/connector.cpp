#include "connector.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "dovetel/errors.hpp"
#include "log.hpp"
#include "resolver.hpp"
#include "socks5_negotiation.hpp"
#include "timers.hpp"
#include "transport.hpp"

namespace dovetel::detail {

struct ConnectAttempt {
  enum class Step { proxy_lookup, negotiation, server_lookup };
  Step step = Step::server_lookup;
  std::string host;  // the server's
  std::uint16_t port = 0;
  int udp = -1;  // the UDP socket, bound, handed to the session once connected
  int udp_family = AF_UNSPEC;
  Resolver resolver;
  std::unique_ptr<Socks5Negotiation> socks;
  NetAddress relay;
  // connect() has returned: the outcome comes through the hooks.
  bool returned = false;
  // The global API's way: a connection that fails leaves its UDP socket
  // open (unconnected) for the next calls.
  bool keep_socket = false;
};

void ConnectAttemptDeleter::operator()(ConnectAttempt* attempt) const {
  if (attempt->udp >= 0) close(attempt->udp);
  delete attempt;
}

namespace {

// The attempt is over: its lookup's and negotiation's descriptors are
// closed with it.
void end_attempt(SessionState& s) {
  if (!s.attempt) return;
  s.attempt.reset();
  ++s.descriptors_closed;
}

void log_line(void* context, std::uint8_t level, const char* line) {
  log_text(*static_cast<SessionState*>(context), level, line);
}

// One UDP socket for either family: IPv6 with IPv4 mapped where the system
// has IPv6, IPv4 alone otherwise. Bound to a free port. -1 after the level-1
// line, with the reason in `why`.
int open_udp_socket(SessionState& s, int& family, std::error_code& why) {
  family = AF_INET6;
  int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    const int off = 0;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
      close(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    family = AF_INET;
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) {
    why = last_system_error();
    log_text(s, 1, "Socket creation failed\n");
    return -1;
  }
  log_text(s, 4, "Socket created attempting to connect\n");
  sockaddr_storage local{};
  socklen_t size = 0;
  if (family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&local);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    size = sizeof *in6;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&local);
    in4->sin_family = AF_INET;
    in4->sin_addr.s_addr = htonl(INADDR_ANY);
    size = sizeof *in4;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), size) < 0) {
    why = last_system_error();
    log_text(s, 1, "Can't bind socket to free port\n");
    close(fd);
    return -1;
  }
  return fd;
}

// The socket's own port, network byte order.
std::uint16_t bound_port(int fd) {
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
  return htons(NetAddress::from(reinterpret_cast<sockaddr*>(&local), size).port());
}

// `a` as the socket of `family` reaches it: an IPv4 address mapped into
// IPv6 for an IPv6 socket.
NetAddress for_family(const NetAddress& a, int family) {
  if (family != AF_INET6 || a.family() != AF_INET) return a;
  std::array<std::uint8_t, 16> mapped{};
  mapped[10] = 0xFF;
  mapped[11] = 0xFF;
  const auto v4 = a.ipv4_bytes();
  std::memcpy(mapped.data() + 12, v4->data(), 4);
  return NetAddress::ipv6(mapped, a.port());
}

std::error_code set_up_resolver(SessionState& s, Resolver& resolver) {
  return s.name_servers.empty() ? std::error_code{} : resolver.set_servers(s.name_servers);
}

// The end of an attempt that failed: what it opened closed, and the
// outcome reported when connect() has returned already.
std::error_code fail(SessionState& s, std::error_code why) {
  const bool returned = s.attempt && s.attempt->returned;
  if (s.attempt && s.attempt->keep_socket && s.attempt->udp >= 0) {
    s.udp_socket = s.attempt->udp;
    s.attempt->udp = -1;
    s.udp_open = true;
  }
  end_attempt(s);
  close_proxy_socket(s);
  s.end_reason = why;
  if (!returned) {
    s.connection_end = ConnectionStatus::closed;
    return why;
  }
  s.connection_end = ConnectionStatus::lost;
  s.end_reason = why;
  notify_disconnected(s);
  return why;
}

// The proxy's address is known: the negotiation starts.
std::error_code begin_negotiation(SessionState& s, const NetAddress& proxy) {
  ConnectAttempt& a = *s.attempt;
  const ProxyConfig& p = s.proxy;
  Socks5Negotiation::Settings settings;
  settings.proxy = proxy;
  settings.offer_password =
      p.use_auth && p.user && !p.user->empty() && p.password && !p.password->empty();
  if (p.user) settings.user = *p.user;
  if (p.password) settings.password = *p.password;
  // The association names the sender by the UDP socket's port, its address
  // as zeros of the proxy's family.
  const std::uint16_t port = ntohs(bound_port(a.udp));
  settings.udp_local = proxy.is_ipv6() ? NetAddress::ipv6({}, port) : NetAddress::ipv4({}, port);
  a.socks = std::make_unique<Socks5Negotiation>(log_line, &s);
  if (!a.socks->start(settings, now(s))) return fail(s, make_error_code(errc::proxy_failed));
  a.step = ConnectAttempt::Step::negotiation;
  return {};
}

// The server's address is known: the socket is connected to it, or to the
// relay that names it. The connection is open then.
std::error_code finish(SessionState& s) {
  ConnectAttempt& a = *s.attempt;
  const auto found = a.resolver.addresses();
  std::error_code why = make_error_code(errc::host_not_found);
  bool connected = false;
  if (s.proxy.enabled) {
    // The relay is the datagrams' peer; the server is named in each prefix.
    s.proxy.server = found.front();
    const NetAddress peer = for_family(a.relay, a.udp_family);
    connected = ::connect(a.udp, peer.get(), peer.size()) == 0;
    if (!connected) why = last_system_error();
  } else {
    for (const NetAddress& address : found) {
      const NetAddress peer = for_family(address, a.udp_family);
      if (::connect(a.udp, peer.get(), peer.size()) == 0) {
        connected = true;
        break;
      }
      why = last_system_error();
    }
  }
  if (!connected) {
    log_text(s, 1, "Connection refused\n");
    return fail(s, why);
  }
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  getsockname(a.udp, reinterpret_cast<sockaddr*>(&local), &size);
  const NetAddress own = NetAddress::from(reinterpret_cast<sockaddr*>(&local), size);
  // The login names the IPv4 address of the connection, or 0.0.0.0 over
  // IPv6.
  const auto v4 = own.ipv4_bytes().value_or(std::array<std::uint8_t, 4>{});
  std::memcpy(&s.own_address, v4.data(), 4);
  s.own_port = htons(own.port());
  s.udp_socket = a.udp;
  a.udp = -1;
  s.udp_open = true;
  const bool returned = a.returned;
  end_attempt(s);
  s.connection_end = ConnectionStatus::closed;
  if (returned && s.hooks.on_connected) s.hooks.on_connected();
  return {};
}

// Runs the steps as far as they go now.
std::error_code advance(SessionState& s) {
  for (;;) {
    if (!s.attempt) return {};
    ConnectAttempt& a = *s.attempt;
    const Clock::time_point t = now(s);
    switch (a.step) {
      case ConnectAttempt::Step::proxy_lookup: {
        a.resolver.process_timeouts(t);
        const Resolver::State state = a.resolver.state();
        if (state == Resolver::State::pending) return {};
        if (state == Resolver::State::failed) {
          log_text(s, 4, "[SOCKS] Trying to use SOCKS5 proxy\n");
          log_format(s, 1, kHostLogLineSize, "[SOCKS] Can't find hostname: %s\n",
                     s.proxy.host ? s.proxy.host->c_str() : "");
          return fail(s, make_error_code(errc::host_not_found));
        }
        // The lookup's descriptors are closed; the next lookup's may take
        // their numbers.
        ++s.descriptors_closed;
        NetAddress proxy = a.resolver.addresses().front();
        proxy.set_port(s.proxy.port);
        if (std::error_code e = begin_negotiation(s, proxy)) return e;
        continue;
      }
      case ConnectAttempt::Step::negotiation: {
        const Socks5Negotiation::Progress progress = a.socks->advance(t);
        if (progress == Socks5Negotiation::Progress::running) return {};
        if (progress == Socks5Negotiation::Progress::failed) {
          return fail(s, make_error_code(errc::proxy_failed));
        }
        s.proxy_socket = a.socks->take_socket();
        s.proxy_open = true;
        s.proxy.bound_port = bound_port(a.udp);
        a.relay = a.socks->relay();
        a.socks.reset();
        a.step = ConnectAttempt::Step::server_lookup;
        if (std::error_code e = set_up_resolver(s, a.resolver)) return fail(s, e);
        a.resolver.start(a.host.c_str(), a.port, t);
        continue;
      }
      case ConnectAttempt::Step::server_lookup: {
        a.resolver.process_timeouts(t);
        const Resolver::State state = a.resolver.state();
        if (state == Resolver::State::pending) return {};
        if (state == Resolver::State::failed || a.resolver.addresses().empty()) {
          log_format(s, 1, kHostLogLineSize, "Can't find hostname: %s\n", a.host.c_str());
          return fail(s, make_error_code(errc::host_not_found));
        }
        return finish(s);
      }
    }
  }
}

}  // namespace

bool connecting(const SessionState& s) { return s.attempt != nullptr; }

namespace {

std::error_code start(SessionState& s, const char* host, int port, bool keep_socket) {
  // One UDP socket per session: a connection left from before is closed.
  cancel_connect(s);
  disconnect_server(s);
  s.connection_end = ConnectionStatus::closed;
  s.end_reason = {};
  s.attempt.reset(new ConnectAttempt);
  ConnectAttempt& a = *s.attempt;
  a.host = host != nullptr ? host : "";
  // The low 16 bits of the port, as the socket layer takes them.
  a.port = static_cast<std::uint16_t>(port);
  a.keep_socket = keep_socket;
  std::error_code why;
  a.udp = open_udp_socket(s, a.udp_family, why);
  if (a.udp < 0) return fail(s, why);
  s.proxy.bound_port = bound_port(a.udp);
  s.connection_end = ConnectionStatus::connecting;
  if (std::error_code e = set_up_resolver(s, a.resolver)) return fail(s, e);
  if (s.proxy.enabled) {
    a.step = ConnectAttempt::Step::proxy_lookup;
    a.resolver.start(s.proxy.host ? s.proxy.host->c_str() : "", s.proxy.port, now(s));
  } else {
    a.step = ConnectAttempt::Step::server_lookup;
    a.resolver.start(a.host.c_str(), a.port, now(s));
  }
  return advance(s);
}

}  // namespace

std::error_code start_connect(SessionState& s, const char* host, int port) {
  if (std::error_code e = start(s, host, port, false)) return e;
  if (s.attempt) s.attempt->returned = true;
  return {};
}

void advance_connect(SessionState& s) {
  if (!s.attempt) return;
  ConnectAttempt& a = *s.attempt;
  const Clock::time_point t = now(s);
  // What is ready is found by trying: every descriptor is non-blocking.
  if (a.step != ConnectAttempt::Step::negotiation) {
    ConnectSocket sockets[kMaxConnectSockets];
    const std::size_t n = connect_sockets(s, sockets, kMaxConnectSockets);
    for (std::size_t i = 0; i < n; ++i) {
      a.resolver.process(sockets[i].fd, sockets[i].read, sockets[i].write, t);
    }
  }
  advance(s);
}

Clock::time_point connect_deadline(const SessionState& s) {
  if (!s.attempt) return Clock::time_point::max();
  const ConnectAttempt& a = *s.attempt;
  if (a.step == ConnectAttempt::Step::negotiation) return a.socks->deadline();
  return a.resolver.next_deadline();
}

std::size_t connect_sockets(const SessionState& s, ConnectSocket* out, std::size_t capacity) {
  if (!s.attempt) return 0;
  const ConnectAttempt& a = *s.attempt;
  std::size_t n = 0;
  if (a.step == ConnectAttempt::Step::negotiation) {
    if (a.socks->fd() >= 0 && n < capacity) {
      out[n++] = ConnectSocket{a.socks->fd(), !a.socks->wants_write(), a.socks->wants_write()};
    }
    return n;
  }
  for (const Resolver::SocketInterest& r : a.resolver.sockets()) {
    if (n < capacity) out[n++] = ConnectSocket{r.fd, r.read, r.write};
  }
  return n;
}

void cancel_connect(SessionState& s) {
  if (!s.attempt) return;
  end_attempt(s);
  close_proxy_socket(s);
  if (s.connection_end == ConnectionStatus::connecting) s.connection_end = ConnectionStatus::closed;
}

std::error_code connect_and_wait(SessionState& s, const char* host, int port, bool keep_socket) {
  // The caller waits for the outcome: it is the result, not an event.
  if (std::error_code e = start(s, host, port, keep_socket)) return e;
  // The wait is bounded by the steps' own deadlines (a lookup ends within
  // its bound, each step of the negotiation within 10 s).
  while (s.attempt) {
    ConnectSocket sockets[kMaxConnectSockets];
    const std::size_t n = connect_sockets(s, sockets, kMaxConnectSockets);
    pollfd ready[kMaxConnectSockets];
    for (std::size_t i = 0; i < n; ++i) {
      ready[i] = pollfd{sockets[i].fd,
                        static_cast<short>((sockets[i].read ? POLLIN : 0) |
                                           (sockets[i].write ? POLLOUT : 0)),
                        0};
    }
    const Clock::time_point deadline = connect_deadline(s);
    // Every step has a deadline; should one ever lack it, the wait still
    // comes back to look.
    int wait = 1000;
    if (deadline != Clock::time_point::max()) {
      const Clock::time_point t = now(s);
      wait = deadline <= t ? 0
                           : static_cast<int>(std::min<long long>(
                                 std::chrono::ceil<std::chrono::milliseconds>(deadline - t).count(),
                                 60'000));
    }
    if (poll(ready, n, wait) < 0 && errno != EINTR) break;
    advance_connect(s);
  }
  if (s.udp_open && !s.end_reason) return {};
  return s.end_reason ? s.end_reason : make_error_code(errc::not_connected);
}

}  // namespace dovetel::detail
