// The login gate: everything that stands between a login (or a
// registration) and its password work. It owns the pool of password
// checks and what is being checked, the rate limits per address and per
// account, the login cache, the address checks asked for while the checks
// are busy, and the memory of recent registrations. The server parses the
// packets, asks the gate, and acts on the checks the gate hands back.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "address_check.hpp"
#include "event_log.hpp"
#include "login_cache.hpp"
#include "options.hpp"
#include "password_checks.hpp"
#include "peer.hpp"
#include "rate_limit.hpp"

namespace dovetel::server {

class LoginGate {
 public:
  // Datagrams kept from an address while its login is being checked; more
  // are dropped (a client sends a few packets right after its login).
  static constexpr std::uint8_t kMaxHeldDatagrams = 16;
  // Client addresses and accounts the login and registration limits track
  // one by one; past this, new ones share one bucket.
  static constexpr std::size_t kMaxRateLimited = 16384;
  // How often full buckets and old registrations are forgotten.
  static constexpr auto kPruneEvery = std::chrono::seconds(10);
  // A repeated registration from one address within this time gets the
  // UIN it was given before instead of a new account.
  static constexpr auto kRegistrationMemory = std::chrono::seconds(60);
  // With this many password checks under way, logins from addresses that
  // have not shown that they receive what the server sends are asked to
  // first (AddressCheck), and go on being asked for kCheckAddressesFor
  // after the last time the checks were found that busy.
  static constexpr std::size_t kBusyChecks = 4;
  static constexpr auto kCheckAddressesFor = std::chrono::seconds(10);

  // A login or registration whose password work is under way.
  struct Check {
    enum class Kind { login, registration } kind = Kind::login;
    std::uint64_t ticket = 0;
    Endpoint from;
    std::uint16_t sequence = 0;
    // A login's fields.
    Uin uin = 0;
    std::uint32_t status = 0;
    std::uint8_t client_port[2] = {0, 0};
    std::uint8_t real_address[4] = {0, 0, 0, 0};
    std::size_t bytes_in = 0;
    // The login cache's keyed hash of the password, remembered when the
    // check passes (wiped either way).
    LoginCache::KeyedHash remembered{};
    // Datagrams from the address meanwhile, each a 16-bit size and its
    // bytes.
    std::vector<std::uint8_t> held;
    std::uint8_t held_count = 0;

    Check() = default;
    Check(const Check&) = default;
    Check(Check&&) = default;
    Check& operator=(const Check&) = default;
    Check& operator=(Check&&) = default;
    // The keyed hash and the held datagrams (which may hold a password) are
    // wiped by every copy as it goes, whichever way its login ends.
    ~Check();
  };
  // A check that has finished, with its result.
  struct Finished {
    Check check;
    PasswordResult result;
  };

  LoginGate(const ServeOptions& options, EventLog& log);

  // Readable while finished checks wait (PasswordCheckPool::fd).
  int fd() const { return passwords_.fd(); }

  // Whether a login from this address for uin, or a registration from it,
  // is within the limits; one that is not must get no hash work. The limits
  // per address count an IPv6 client by its /64 (Endpoint::host_share).
  bool allow_login(const Endpoint& from, Uin uin, Clock::time_point now);
  bool allow_registration(const Endpoint& from, Clock::time_point now);

  LoginCache& cache() { return cache_; }

  // Whether a login from this address must first show that the address
  // receives: while the checks are busy, unless it did lately. Then the
  // login datagram is kept (whole) and the challenge number returned.
  std::optional<std::uint16_t> ask_address(const Endpoint& from, const std::uint8_t* data,
                                           std::size_t size, Clock::time_point now);
  // An acknowledgement from an address: whether it answered a challenge;
  // if so, the login that waited for it (empty when none).
  bool address_answered(const Endpoint& from, std::uint16_t number, Clock::time_point now,
                        std::vector<std::uint8_t>& held_login);

  // Hands the password work on; false when the pool is full (nothing is
  // done then). Either way the job's password is wiped.
  bool submit(PasswordJob&& job, Check&& check);
  // The check under way for this address, if any.
  Check* checking(const Endpoint& from, Check::Kind kind);
  // Keeps a datagram from an address whose login is being checked: true
  // when kept or dropped as one too many, false when there is no such
  // check (the datagram is to be acted on now).
  bool hold(const Endpoint& from, const std::uint8_t* data, std::size_t size);
  // Moves the checks that have finished into out (cleared first), in the
  // order they finished.
  void take_finished(std::vector<Finished>& out);
  void wait_idle() { passwords_.wait_idle(); }

  // The UIN registered for this address within kRegistrationMemory, if any.
  std::optional<Uin> registered(const Endpoint& from, Clock::time_point now) const;
  void remember_registration(const Endpoint& from, Uin uin, Clock::time_point now);

  // Forgets what has run out; the server calls it at next_deadline().
  void expire(Clock::time_point now);
  Clock::time_point next_deadline() const { return last_prune_ + kPruneEvery; }

 private:
  EventLog& log_;
  PasswordCheckPool passwords_;
  std::unordered_map<std::uint64_t, Check> checks_;  // by ticket
  std::uint64_t last_ticket_ = 0;
  std::vector<PasswordResult> results_;
  RateLimiter logins_by_address_;
  RateLimiter logins_by_uin_;
  RateLimiter registrations_by_address_;
  RateLimiter registrations_in_all_;
  Clock::time_point last_prune_{};
  LoginCache cache_;
  AddressCheck addresses_;
  Clock::time_point checking_addresses_until_{};
  struct Registration {
    Uin uin;
    Clock::time_point when;
  };
  // By the exact address and port: a repeated registration is that one
  // client's.
  std::unordered_map<Endpoint, Registration, EndpointHash> registrations_;
  // Keys the per-address limits by a client's share (Endpoint::host_share).
  EndpointHash share_key_;
};

}  // namespace dovetel::server
