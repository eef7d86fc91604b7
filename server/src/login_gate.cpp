/*
 * Guards password work: rate limits and, in busy spells, an address challenge come before submit,
 * which files a Check under a new ticket. take_finished later pairs each result with its Check by
 * that ticket and removes the entry. Until then, hold can append datagrams to a login's Check.
 */
#include "login_gate.hpp"

#include <sodium.h>

#include <cstring>

#include "dovetel/wire.hpp"

namespace dovetel::server {

LoginGate::Check::~Check() {
  // A plain memset of storage about to be destroyed may be optimised away; sodium_memzero is not.
  sodium_memzero(remembered.data(), remembered.size());
  // An empty vector may have no storage at all.
  if (!held.empty()) sodium_memzero(held.data(), held.size());
}

LoginGate::LoginGate(const ServeOptions& options, EventLog& log)
    : log_(log),
      passwords_(options.password_workers),
      logins_by_address_(options.logins_per_address, kMaxRateLimited),
      logins_by_uin_(options.logins_per_uin, kMaxRateLimited),
      registrations_by_address_(options.registrations_per_address, kMaxRateLimited),
      registrations_in_all_(options.registrations_in_all, 1),
      cache_(options.login_cache) {}

bool LoginGate::allow_login(const Endpoint& from, Uin uin, Clock::time_point now) {
  // The && keeps a login refused by address from being asked of, or counted against, the account's
  // limit.
  return logins_by_address_.allow(share_key_.key_of(from.host_share()), now) &&
         logins_by_uin_.allow(uin, now);
}

bool LoginGate::allow_registration(const Endpoint& from, Clock::time_point now) {
  // The second limiter is always given key 0, so all clients share its one bucket.
  return registrations_by_address_.allow(share_key_.key_of(from.host_share()), now) &&
         registrations_in_all_.allow(0, now);
}

std::optional<std::uint16_t> LoginGate::ask_address(const Endpoint& from,
                                                     const std::uint8_t* data, std::size_t size,
                                                     Clock::time_point now) {
  if (passwords_.outstanding() >= kBusyChecks) {
    // Logged only when no spell is running. Each busy call moves the deadline on: found busy at 0
    // s and last at 7 s, challenges go on until 17 s.
    if (now >= checking_addresses_until_) {
      log_.event("password checks busy: logins from new addresses must show they receive first");
    }
    checking_addresses_until_ = now + kCheckAddressesFor;
  }
  if (now >= checking_addresses_until_ || addresses_.checked(from, now)) return std::nullopt;
  addresses_.hold(from, data, size);
  return addresses_.challenge(from, now);
}

bool LoginGate::address_answered(const Endpoint& from, std::uint16_t number,
                                 Clock::time_point now, std::vector<std::uint8_t>& held_login) {
  if (!addresses_.answered(from, number, now)) return false;
  held_login = addresses_.take_held(from);
  return true;
}

bool LoginGate::submit(PasswordJob&& job, Check&& check) {
  // Tickets start at 1, so 0 stays the mark of a Check not submitted. A refused submit just skips
  // a number.
  job.ticket = check.ticket = ++last_ticket_;
  if (!passwords_.submit(std::move(job))) return false;
  // Stored only once the pool has accepted the job; otherwise no result would ever remove the
  // entry.
  checks_.emplace(check.ticket, std::move(check));
  return true;
}

LoginGate::Check* LoginGate::checking(const Endpoint& from, Check::Kind kind) {
  for (auto& [ticket, check] : checks_) {
    if (check.kind == kind && check.from == from) return &check;
  }
  return nullptr;
}

bool LoginGate::hold(const Endpoint& from, const std::uint8_t* data, std::size_t size) {
  Check* check = checking(from, Check::Kind::login);
  if (check == nullptr) return false;
  if (check->held_count >= kMaxHeldDatagrams) {
    log_.debug("dropped a datagram from %s, which waits for its login's check",
               from.text().c_str());
    return true;
  }
  // Records lie end to end: a 3-byte datagram fills bytes 0 to 4, and a 5-byte one after it starts
  // at 5 and brings held to 12.
  const std::size_t at = check->held.size();
  check->held.resize(at + 2 + size);
  write_le16(check->held.data() + at, static_cast<std::uint16_t>(size));
  std::memcpy(check->held.data() + at + 2, data, size);
  ++check->held_count;
  return true;
}

void LoginGate::take_finished(std::vector<Finished>& out) {
  out.clear();
  results_.clear();
  passwords_.take_results(results_);
  for (PasswordResult& result : results_) {
    auto it = checks_.find(result.ticket);
    if (it == checks_.end()) continue;
    out.push_back(Finished{std::move(it->second), std::move(result)});
    // Erasing runs the destructor on the moved-from Check, which wipes whatever the move left
    // there.
    checks_.erase(it);
  }
}

std::optional<Uin> LoginGate::registered(const Endpoint& from, Clock::time_point now) const {
  const auto it = registrations_.find(from);
  // Age is tested here too, because expire may leave an old entry for up to another kPruneEvery or
  // longer.
  if (it == registrations_.end() || now - it->second.when > kRegistrationMemory) {
    return std::nullopt;
  }
  return it->second.uin;
}

void LoginGate::remember_registration(const Endpoint& from, Uin uin, Clock::time_point now) {
  registrations_[from] = Registration{uin, now};
}

void LoginGate::expire(Clock::time_point now) {
  if (now - last_prune_ < kPruneEvery) return;
  last_prune_ = now;
  for (auto it = registrations_.begin(); it != registrations_.end();) {
    it = now - it->second.when > kRegistrationMemory ? registrations_.erase(it) : std::next(it);
  }
  // registrations_in_all_ needs no pruning, having a single key.
  logins_by_address_.prune(now);
  logins_by_uin_.prune(now);
  registrations_by_address_.prune(now);
}

}  // namespace dovetel::server
