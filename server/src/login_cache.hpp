// Recent successful logins, so that a client logging in again with the
// right password is let in after a keyed hash of a microsecond instead of a
// password hash of about 60 ms. The loop asks matches() before handing a
// login to the password workers, and calls remember() when a full check
// has passed.
//
// The trade-off: a repeat login with the right password is cheap, while a
// wrong one still costs the full check, since a miss here always goes on to
// it. The cache holds keyed hashes, never passwords, under a random key
// that exists only in this process's memory and is made anew each time the
// server starts. Someone who can read the server's memory could still test
// guesses against an entry at the speed of BLAKE2b rather than that of the
// password hash, for as long as the entry lives; the lifetime bounds that
// window, and lifetime 0 turns the cache off.
//
// An entry is BLAKE2b under the cache's key over the UIN, the account's
// stored password hash and the password. Since the stored hash is part of
// it, a password change (a new salted hash) leaves the old entry matching
// nothing, without anyone having to forget it. There is one entry per UIN:
// the latest successful login's.
//
// Memory is bounded: at most max_entries entries. Entries are kept in the
// order they were remembered, which with one lifetime for all and a clock
// that does not go back is the order they expire in. remember() forgets
// expired entries from the old end and, when the cache is still full,
// evicts the oldest, which is the one to expire soonest: each call costs
// amortised constant time. Entries live in a table that grows to the
// busiest moment's size and is reused after that, found by UIN through an
// open-addressing index made at once (4 bytes a slot, two slots an entry).
//
// Threads: one object belongs to one thread (the loop).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "outgoing.hpp"
#include "store.hpp"

namespace dovetel::server {

class LoginCache {
 public:
  // How long the server remembers a login by default.
  static constexpr std::chrono::seconds kDefaultLifetime{15 * 60};
  // Longest lifetime: a day.
  static constexpr std::chrono::seconds kMaxLifetime{24 * 60 * 60};
  // Most entries, and the default.
  static constexpr std::size_t kMaxEntries = 16384;

  // BLAKE2b output, the value an entry holds.
  using KeyedHash = std::array<unsigned char, 32>;

  // lifetime 0 turns the cache off: it remembers nothing and matches
  // nothing. Throws std::invalid_argument when lifetime is negative or
  // above kMaxLifetime, or max_entries is 0 or above kMaxEntries, and
  // std::runtime_error when libsodium cannot be initialised.
  explicit LoginCache(std::chrono::seconds lifetime, std::size_t max_entries = kMaxEntries);
  // Wipes the key and the entries.
  ~LoginCache();
  LoginCache(const LoginCache&) = delete;
  LoginCache& operator=(const LoginCache&) = delete;

  // After a successful full check of password against the account's
  // stored_hash at now: uin's entry becomes this login's, expiring at
  // now + lifetime.
  void remember(Uin uin, std::string_view stored_hash, std::string_view password,
                Clock::time_point now);

  // Whether uin has an entry, unexpired at now, made from exactly these
  // stored_hash and password. An expired entry is forgotten here. A
  // mismatch leaves the entry as it is. Costs one keyed hash whether or
  // not uin has an entry.
  bool matches(Uin uin, std::string_view stored_hash, std::string_view password,
               Clock::time_point now);

  // The same two with the keyed hash made beforehand (keyed_hash), for a
  // caller that hands the password on before it knows the check's result.
  void remember_hash(Uin uin, const KeyedHash& hash, Clock::time_point now);
  bool matches_hash(Uin uin, const KeyedHash& hash, Clock::time_point now);
  // Forgets uin's entry, if any.
  void forget(Uin uin);

  // The value an entry for these inputs holds in this cache. It depends on
  // this object's key: another cache gives another value.
  KeyedHash keyed_hash(Uin uin, std::string_view stored_hash, std::string_view password) const;

  // Entries held, expired ones not yet forgotten included.
  std::size_t size() const { return size_; }
  std::chrono::seconds lifetime() const { return lifetime_; }

 private:
  using Ref = std::uint32_t;  // an entry's place in entries_
  static constexpr Ref kNone = 0xFFFFFFFF;

  struct Entry {
    Uin uin = 0;
    KeyedHash hash{};
    Clock::time_point expires{};
    // In remember order; a free entry's next free one is in newer.
    Ref older = kNone;
    Ref newer = kNone;
  };

  std::size_t home(Uin uin) const;
  // The index slot holding uin, or the free slot that ends its run.
  std::size_t find(Uin uin) const;
  // Forgets the entry at index slot `slot`.
  void remove(std::size_t slot);
  void unlink(Ref ref);
  void append(Ref ref);

  std::chrono::seconds lifetime_;
  std::size_t max_entries_;
  std::array<unsigned char, 32> key_{};
  std::uint64_t seed_ = 0;  // for the index, so that UINs cannot be chosen to collide
  unsigned shift_ = 0;
  std::vector<Entry> entries_;
  std::vector<Ref> index_;  // open addressing, linear probing; kNone: free
  Ref oldest_ = kNone;
  Ref newest_ = kNone;
  Ref free_ = kNone;
  std::size_t size_ = 0;
};

}  // namespace dovetel::server
