// Host name lookups that never block the application's event loop, by
// c-ares: A and AAAA records (and /etc/hosts, as the system resolver reads
// it) for one host at a time, driven by the descriptors and the deadline the
// resolver names.
//
//   Resolver r;
//   r.set_socket_watcher([](int fd, bool read, bool write) { ... });
//   r.start("server.example", 4000, now);
//   // poll what the watcher named, until next_deadline():
//   r.process(fd, readable, writable, now);   // for each ready descriptor
//   r.process_timeouts(now);                  // once next_deadline() passed
//   // then state() is done (addresses()) or failed (error(), failure_text())
//
// An idle resolver holds no c-ares channel and no descriptor: the channel
// lives from start() until the lookup ends or is cancelled.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>

#include "net_address.hpp"

struct ares_addrinfo;

namespace dovetel::detail {

class Resolver {
 public:
  using Clock = std::chrono::steady_clock;
  // What the application watches for: `read` and `write` as c-ares wants
  // them now; both false means the descriptor is no longer the resolver's
  // (c-ares has closed it, or is about to).
  using SocketWatcher = std::function<void(int fd, bool read, bool write)>;
  struct SocketInterest {
    int fd = -1;
    bool read = false;
    bool write = false;
  };
  enum class State : std::uint8_t { idle, pending, done, failed };

  // A lookup ends within kResolveTimeout of its start() on the caller's
  // clock, whatever the name servers do. c-ares itself waits kAttemptTimeout
  // for an answer, doubling it each round over the servers, for kTries
  // rounds: 2 s + 4 s with one server, so the overall bound matters when
  // there are several servers or search domains.
  static constexpr Clock::duration kResolveTimeout = std::chrono::seconds(10);
  static constexpr std::chrono::milliseconds kAttemptTimeout{2000};
  static constexpr int kTries = 2;
  // Addresses kept of one lookup. When a name has more, each family keeps
  // up to half of them, and one family fills what the other leaves.
  static constexpr std::size_t kMaxAddresses = 8;
  // Longest host name looked up (a DNS name is at most 253 characters
  // written out, 254 with the final dot).
  static constexpr std::size_t kMaxHostLength = 254;
  // Longest list of name servers set_servers takes.
  static constexpr std::size_t kMaxServersLength = 1024;

  Resolver();
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;
  // A lookup under way moves along; the watcher moves with it.
  Resolver(Resolver&& other) noexcept;
  Resolver& operator=(Resolver&& other) noexcept;

  // The name servers to ask instead of the system's (/etc/resolv.conf), in
  // c-ares's form "127.0.0.1:5353,[::1]:53"; empty for the system's again.
  // Takes effect at the next start(). A malformed list is an error
  // (std::errc::invalid_argument) and changes nothing.
  std::error_code set_servers(std::string_view servers);

  // Starts looking up `host` for `port`, cancelling any lookup under way
  // without reporting it. A numeric address is done at once, without
  // c-ares; so is a name that /etc/hosts holds. `now` is the caller's clock.
  void start(const char* host, std::uint16_t port, Clock::time_point now);
  // Ends any lookup under way, closing its descriptors (the watcher hears of
  // each), and forgets any result: idle again.
  void cancel();

  State state() const { return state_; }
  // Done: every address found, at most kMaxAddresses, the IPv4 ones first
  // and then the IPv6 ones, each family in the order the name servers (or
  // /etc/hosts) gave. Empty in every other state.
  std::span<const NetAddress> addresses() const { return {addresses_.get(), address_count_}; }
  // Failed: dovetel::errc::host_not_found, whether the name does not exist,
  // has no address, or found no answer in time. Empty otherwise.
  std::error_code error() const;
  // Failed: why, for a log line (c-ares's text, or the resolver's own).
  // Empty text otherwise.
  const char* failure_text() const;

  // The watcher hears of every change to the descriptors the resolver uses
  // (c-ares's socket state callback), as it happens, also from inside
  // start(), process(), process_timeouts() and cancel(); not from the
  // destructor, which closes them unreported. It must not call back into
  // this resolver.
  void set_socket_watcher(SocketWatcher watcher) { watcher_ = std::move(watcher); }
  // The descriptors in use now and what each waits for.
  std::span<const SocketInterest> sockets() const;
  template <typename F>
  void for_each_socket(F&& visit) const {
    for (const SocketInterest& s : sockets()) visit(s.fd, s.read, s.write);
  }

  // `fd` (one of sockets()) is ready for reading or writing (or has an
  // error, counted as readable). A descriptor that is not the resolver's is
  // ignored.
  void process(int fd, bool readable, bool writable, Clock::time_point now);
  // Resends or gives up where c-ares's own timeouts have passed, and fails
  // the lookup once its overall deadline has: due at next_deadline().
  void process_timeouts(Clock::time_point now);
  // The earlier of c-ares's next timeout and the lookup's overall deadline,
  // on the caller's clock; Clock::time_point::max() when nothing is pending.
  Clock::time_point next_deadline() const;

  // Whether a c-ares channel exists now: only while a lookup is pending.
  bool has_channel() const { return lookup_ != nullptr; }

 private:
  struct Lookup;
  static void on_socket_state(void* data, int fd, int read, int write) noexcept;
  static void on_addrinfo(void* arg, int status, int timeouts, ares_addrinfo* result) noexcept;

  void fail(int status);
  // After each call into c-ares: ends the lookup if c-ares has finished it
  // or its deadline has passed, and otherwise notes when it is next due.
  void settle(Clock::time_point now);
  // Destroys the channel and the lookup; the watcher hears of every
  // descriptor that goes with them.
  void end_lookup();
  void clear_result();

  std::unique_ptr<Lookup> lookup_;           // only while pending
  std::unique_ptr<NetAddress[]> addresses_;  // only when done
  SocketWatcher watcher_;
  std::unique_ptr<char[]> servers_;  // null: the system's
  int status_ = 0;                   // failed: why (ARES_* or kStatus*)
  std::uint8_t address_count_ = 0;
  State state_ = State::idle;
};

// Looks `host` up and waits for the answer (poll on the resolver's
// descriptors, the real steady clock), at most Resolver::kResolveTimeout.
// Empty on success, with the result in resolver.addresses(); otherwise
// resolver.error().
std::error_code resolve_blocking(Resolver& resolver, const char* host, std::uint16_t port);

}  // namespace dovetel::detail
