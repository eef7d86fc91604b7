// Host name lookups by c-ares: one channel for each lookup under way, its
// descriptors reported through c-ares's socket state callback.
#include "resolver.hpp"

#include <ares.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <vector>

#include "dovetel/errors.hpp"

namespace dovetel::detail {

namespace {

// Failures of the resolver's own, beside c-ares's ARES_* codes (all >= 0).
constexpr int kStatusDeadline = -1;
constexpr int kStatusNoHost = -2;
constexpr int kStatusHostTooLong = -3;
static_assert(Resolver::kMaxAddresses <= UINT8_MAX, "address_count_ is one byte");
static_assert(Resolver::kResolveTimeout == std::chrono::seconds(10),
              "kStatusDeadline's text names it");

// c-ares needs ares_library_init once before any channel; never undone, as
// other parts of the process may use c-ares too. Thread-safe, as every
// function-local static.
int library_status() {
  static const int status = ares_library_init(ARES_LIB_INIT_ALL);
  return status;
}

}  // namespace

// What a lookup under way holds: its channel and the descriptors it uses.
struct Resolver::Lookup {
  Resolver* owner = nullptr;
  ares_channel channel = nullptr;
  std::vector<SocketInterest> sockets;
  Clock::time_point deadline;  // start + kResolveTimeout
  Clock::time_point due;       // next_deadline()
  std::uint16_t port = 0;
  // Set by the ares_getaddrinfo callback; settle() takes it.
  bool ended = false;
  int status = ARES_SUCCESS;
  ares_addrinfo* result = nullptr;

  Lookup() = default;
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;
  ~Lookup() {
    if (result != nullptr) ares_freeaddrinfo(result);
  }
};

Resolver::Resolver() = default;

// The descriptors close with the resolver, unreported: the watcher belongs to
// an owner that is going away too, and may be half gone already.
Resolver::~Resolver() {
  watcher_ = nullptr;
  end_lookup();
}

Resolver::Resolver(Resolver&& other) noexcept
    : lookup_(std::move(other.lookup_)),
      addresses_(std::move(other.addresses_)),
      watcher_(std::move(other.watcher_)),
      servers_(std::move(other.servers_)),
      status_(other.status_),
      address_count_(other.address_count_),
      state_(other.state_) {
  if (lookup_) lookup_->owner = this;
  other.watcher_ = nullptr;
  other.clear_result();
  other.state_ = State::idle;
}

Resolver& Resolver::operator=(Resolver&& other) noexcept {
  if (this == &other) return *this;
  cancel();
  lookup_ = std::move(other.lookup_);
  addresses_ = std::move(other.addresses_);
  watcher_ = std::move(other.watcher_);
  servers_ = std::move(other.servers_);
  status_ = other.status_;
  address_count_ = other.address_count_;
  state_ = other.state_;
  if (lookup_) lookup_->owner = this;
  other.watcher_ = nullptr;
  other.clear_result();
  other.state_ = State::idle;
  return *this;
}

std::error_code Resolver::set_servers(std::string_view servers) {
  if (servers.empty()) {
    servers_.reset();
    return {};
  }
  if (servers.size() > kMaxServersLength || servers.find('\0') != std::string_view::npos) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  auto text = std::make_unique<char[]>(servers.size() + 1);
  std::memcpy(text.get(), servers.data(), servers.size());
  text[servers.size()] = '\0';

  // c-ares reads the list only into a channel: a channel made for the check
  // alone, so that no channel outlives this call.
  if (library_status() != ARES_SUCCESS) return std::make_error_code(std::errc::io_error);
  ares_channel probe = nullptr;
  ares_options options{};
  if (ares_init_options(&probe, &options, 0) != ARES_SUCCESS) {
    return std::make_error_code(std::errc::io_error);
  }
  const int status = ares_set_servers_ports_csv(probe, text.get());
  ares_destroy(probe);
  if (status == ARES_ENOMEM) return std::make_error_code(std::errc::not_enough_memory);
  if (status != ARES_SUCCESS) return std::make_error_code(std::errc::invalid_argument);
  servers_ = std::move(text);
  return {};
}

void Resolver::start(const char* host, std::uint16_t port, Clock::time_point now) {
  cancel();
  if (host == nullptr || *host == '\0') {
    fail(kStatusNoHost);
    return;
  }
  // The bound on what is read of the caller's text.
  const std::size_t length = strnlen(host, kMaxHostLength + 1);
  if (length > kMaxHostLength) {
    fail(kStatusHostTooLong);
    return;
  }
  if (auto numeric = NetAddress::parse_numeric(std::string_view(host, length), port)) {
    addresses_ = std::make_unique<NetAddress[]>(1);
    addresses_[0] = *numeric;
    address_count_ = 1;
    state_ = State::done;
    return;
  }
  if (const int status = library_status(); status != ARES_SUCCESS) {
    fail(status);
    return;
  }

  auto lookup = std::make_unique<Lookup>();
  lookup->owner = this;
  lookup->port = port;
  lookup->deadline = now + kResolveTimeout;
  lookup->due = lookup->deadline;
  // One UDP socket for each name server asked, seldom more than three.
  lookup->sockets.reserve(4);

  ares_options options{};
  options.timeout = static_cast<int>(kAttemptTimeout.count());
  options.tries = kTries;
  options.sock_state_cb = &Resolver::on_socket_state;
  options.sock_state_cb_data = lookup.get();
  const int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_SOCK_STATE_CB;
  ares_channel channel = nullptr;
  if (const int status = ares_init_options(&channel, &options, mask); status != ARES_SUCCESS) {
    fail(status);
    return;
  }
  lookup->channel = channel;
  if (servers_) {
    if (const int status = ares_set_servers_ports_csv(channel, servers_.get());
        status != ARES_SUCCESS) {
      ares_destroy(channel);
      lookup->channel = nullptr;
      fail(status);
      return;
    }
  }
  lookup_ = std::move(lookup);
  state_ = State::pending;

  // Both families, from /etc/hosts or the name servers as the system's
  // configuration says. Unsorted: c-ares would otherwise order the
  // addresses by RFC 6724, trying a connection to each; the resolver keeps
  // the order the answer gave.
  ares_addrinfo_hints hints{};
  hints.ai_flags = ARES_AI_NOSORT;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  ares_getaddrinfo(channel, host, nullptr, &hints, &Resolver::on_addrinfo, lookup_.get());
  settle(now);
}

void Resolver::cancel() {
  end_lookup();
  clear_result();
  state_ = State::idle;
}

std::error_code Resolver::error() const {
  if (state_ != State::failed) return {};
  return make_error_code(errc::host_not_found);
}

const char* Resolver::failure_text() const {
  if (state_ != State::failed) return "";
  switch (status_) {
    case kStatusDeadline:
      return "no answer within 10 s";
    case kStatusNoHost:
      return "no host name";
    case kStatusHostTooLong:
      return "host name longer than 254 characters";
    default:
      return ares_strerror(status_);
  }
}

std::span<const Resolver::SocketInterest> Resolver::sockets() const {
  if (!lookup_) return {};
  return lookup_->sockets;
}

void Resolver::process(int fd, bool readable, bool writable, Clock::time_point now) {
  if (!lookup_) return;
  const auto& in_use = lookup_->sockets;
  const bool ours = std::any_of(in_use.begin(), in_use.end(),
                                [fd](const SocketInterest& s) { return s.fd == fd; });
  if (ours && (readable || writable)) {
    ares_process_fd(lookup_->channel, readable ? fd : ARES_SOCKET_BAD,
                    writable ? fd : ARES_SOCKET_BAD);
  }
  settle(now);
}

void Resolver::process_timeouts(Clock::time_point now) {
  if (!lookup_) return;
  // With no descriptor named, c-ares only handles its timeouts.
  ares_process_fd(lookup_->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  settle(now);
}

Resolver::Clock::time_point Resolver::next_deadline() const {
  return lookup_ ? lookup_->due : Clock::time_point::max();
}

void Resolver::on_socket_state(void* data, int fd, int read, int write) noexcept {
  auto* lookup = static_cast<Lookup*>(data);
  auto& in_use = lookup->sockets;
  auto it = std::find_if(in_use.begin(), in_use.end(),
                         [fd](const SocketInterest& s) { return s.fd == fd; });
  const bool wanted = read != 0 || write != 0;
  if (wanted) {
    if (it == in_use.end()) {
      in_use.push_back({fd, read != 0, write != 0});
    } else if (it->read == (read != 0) && it->write == (write != 0)) {
      return;
    } else {
      it->read = read != 0;
      it->write = write != 0;
    }
  } else {
    if (it == in_use.end()) return;
    in_use.erase(it);
  }
  if (lookup->owner->watcher_) lookup->owner->watcher_(fd, read != 0, write != 0);
}

void Resolver::on_addrinfo(void* arg, int status, int /*timeouts*/,
                           ares_addrinfo* result) noexcept {
  auto* lookup = static_cast<Lookup*>(arg);
  if (lookup->ended) {
    if (result != nullptr) ares_freeaddrinfo(result);
    return;
  }
  lookup->ended = true;
  lookup->status = status;
  lookup->result = result;
}

void Resolver::fail(int status) {
  clear_result();
  status_ = status;
  state_ = State::failed;
}

void Resolver::settle(Clock::time_point now) {
  if (!lookup_) return;
  Lookup& lookup = *lookup_;
  if (lookup.ended) {
    if (lookup.status != ARES_SUCCESS) {
      fail(lookup.status);
      end_lookup();
      return;
    }
    // IPv4 first: a server that listens on IPv4 alone stays reachable
    // through a name that also has an AAAA record. Each family keeps up to
    // half of kMaxAddresses, and more where the other leaves room.
    std::size_t v4 = 0;
    std::size_t v6 = 0;
    const ares_addrinfo_node* nodes = lookup.result != nullptr ? lookup.result->nodes : nullptr;
    for (const ares_addrinfo_node* n = nodes; n != nullptr; n = n->ai_next) {
      if (n->ai_family == AF_INET) ++v4;
      if (n->ai_family == AF_INET6) ++v6;
    }
    constexpr std::size_t kHalf = kMaxAddresses / 2;
    const std::size_t keep_v4 =
        std::min(v4, std::max(kHalf, kMaxAddresses - std::min(v6, kMaxAddresses)));
    const std::size_t keep_v6 = std::min(v6, kMaxAddresses - keep_v4);
    auto found = std::make_unique<NetAddress[]>(keep_v4 + keep_v6);
    std::size_t count = 0;
    for (const auto& [family, keep] : {std::pair{AF_INET, keep_v4}, std::pair{AF_INET6, keep_v6}}) {
      std::size_t taken = 0;
      for (const ares_addrinfo_node* n = nodes; n != nullptr && taken < keep; n = n->ai_next) {
        if (n->ai_family != family) continue;
        NetAddress address = NetAddress::from(n->ai_addr, static_cast<socklen_t>(n->ai_addrlen));
        if (address.family() != family) continue;
        address.set_port(lookup.port);
        found[count++] = address;
        ++taken;
      }
    }
    // The outcome is in place before the watcher hears the descriptors go.
    if (count == 0) {
      fail(ARES_ENODATA);
    } else {
      clear_result();
      addresses_ = std::move(found);
      address_count_ = static_cast<std::uint8_t>(count);
      state_ = State::done;
    }
    end_lookup();
    return;
  }
  if (now >= lookup.deadline) {
    fail(kStatusDeadline);
    end_lookup();
    return;
  }
  // c-ares counts its timeouts on its own clock: what remains of the
  // nearest, added to the caller's now.
  timeval remaining{};
  lookup.due = lookup.deadline;
  if (ares_timeout(lookup.channel, nullptr, &remaining) != nullptr) {
    const auto wait =
        std::chrono::seconds(remaining.tv_sec) + std::chrono::microseconds(remaining.tv_usec);
    lookup.due = std::min(lookup.due, now + std::chrono::duration_cast<Clock::duration>(wait));
  }
}

void Resolver::end_lookup() {
  if (!lookup_) return;
  Lookup& lookup = *lookup_;
  // Destroying the channel closes its sockets, each reported through
  // on_socket_state, and ends a query under way (on_addrinfo with
  // ARES_EDESTRUCTION, which changes nothing now).
  lookup.ended = true;
  if (lookup.channel != nullptr) ares_destroy(lookup.channel);
  lookup.channel = nullptr;
  // Any descriptor c-ares did not report closed is gone with the channel
  // too: the watcher must not keep it.
  const std::vector<SocketInterest> left = std::move(lookup.sockets);
  lookup.sockets.clear();
  for (const SocketInterest& s : left) {
    if (watcher_) watcher_(s.fd, false, false);
  }
  lookup_.reset();
}

void Resolver::clear_result() {
  addresses_.reset();
  address_count_ = 0;
  status_ = 0;
}

std::error_code resolve_blocking(Resolver& resolver, const char* host, std::uint16_t port) {
  using Clock = Resolver::Clock;
  resolver.start(host, port, Clock::now());
  std::vector<pollfd> watched;
  while (resolver.state() == Resolver::State::pending) {
    watched.clear();
    resolver.for_each_socket([&watched](int fd, bool read, bool write) {
      watched.push_back({fd, static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0)), 0});
    });
    const auto wait = resolver.next_deadline() - Clock::now();
    const auto wait_ms =
        std::chrono::ceil<std::chrono::milliseconds>(std::max(wait, Clock::duration::zero()));
    const int timeout =
        static_cast<int>(std::min<std::chrono::milliseconds::rep>(wait_ms.count(), INT_MAX));
    if (poll(watched.data(), watched.size(), timeout) < 0 && errno != EINTR) {
      const int error = errno;
      resolver.cancel();
      return {error, std::system_category()};
    }
    const auto now = Clock::now();
    for (const pollfd& p : watched) {
      if (p.revents == 0) continue;
      resolver.process(p.fd, (p.revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0,
                       (p.revents & POLLOUT) != 0, now);
    }
    if (resolver.state() == Resolver::State::pending && now >= resolver.next_deadline()) {
      resolver.process_timeouts(now);
    }
  }
  return resolver.error();
}

}  // namespace dovetel::detail
