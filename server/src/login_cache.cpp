#include "login_cache.hpp"

#include <sodium.h>

#include <bit>
#include <stdexcept>
#include <string>

namespace dovetel::server {
namespace {

static_assert(std::tuple_size_v<LoginCache::KeyedHash> >= crypto_generichash_BYTES_MIN &&
              std::tuple_size_v<LoginCache::KeyedHash> <= crypto_generichash_BYTES_MAX);
static_assert(crypto_generichash_KEYBYTES == 32);

void put_le(unsigned char* out, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

LoginCache::LoginCache(std::chrono::seconds lifetime, std::size_t max_entries)
    : lifetime_(lifetime), max_entries_(max_entries) {
  if (lifetime < std::chrono::seconds::zero() || lifetime > kMaxLifetime) {
    throw std::invalid_argument("a login cache lifetime is between 0 and " +
                                std::to_string(kMaxLifetime.count()) + " seconds");
  }
  if (max_entries == 0 || max_entries > kMaxEntries) {
    throw std::invalid_argument("a login cache holds between 1 and " + std::to_string(kMaxEntries) +
                                " entries");
  }
  if (sodium_init() < 0) throw std::runtime_error("cannot initialise libsodium");
  crypto_generichash_keygen(key_.data());
  randombytes_buf(&seed_, sizeof seed_);
  if (lifetime_ == std::chrono::seconds::zero()) return;
  // At most half the slots in use: probes stay short and a free slot
  // always ends a run.
  const std::size_t slots = std::bit_ceil(2 * max_entries_);
  index_.assign(slots, kNone);
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots));
}

LoginCache::~LoginCache() {
  sodium_memzero(key_.data(), key_.size());
  for (Entry& e : entries_) sodium_memzero(e.hash.data(), e.hash.size());
}

LoginCache::KeyedHash LoginCache::keyed_hash(Uin uin, std::string_view stored_hash,
                                             std::string_view password) const {
  // The stored hash goes in with its length, so that no two (stored hash,
  // password) pairs give the same bytes; the password, last, needs none.
  unsigned char head[4 + 8];
  put_le(head, uin, 4);
  put_le(head + 4, stored_hash.size(), 8);
  crypto_generichash_state state;
  KeyedHash out;
  // These fail only for lengths out of range, and the lengths are fixed.
  (void)crypto_generichash_init(&state, key_.data(), key_.size(), out.size());
  (void)crypto_generichash_update(&state, head, sizeof head);
  (void)crypto_generichash_update(&state, bytes_of(stored_hash), stored_hash.size());
  (void)crypto_generichash_update(&state, bytes_of(password), password.size());
  (void)crypto_generichash_final(&state, out.data(), out.size());
  sodium_memzero(&state, sizeof state);
  return out;
}

void LoginCache::remember(Uin uin, std::string_view stored_hash, std::string_view password,
                          Clock::time_point now) {
  if (lifetime_ == std::chrono::seconds::zero()) return;
  KeyedHash hash = keyed_hash(uin, stored_hash, password);
  remember_hash(uin, hash, now);
  sodium_memzero(hash.data(), hash.size());
}

void LoginCache::remember_hash(Uin uin, const KeyedHash& hash, Clock::time_point now) {
  if (lifetime_ == std::chrono::seconds::zero()) return;

  // Expired entries are at the old end; each is forgotten once.
  while (oldest_ != kNone && entries_[oldest_].expires <= now) {
    remove(find(entries_[oldest_].uin));
  }
  std::size_t slot = find(uin);
  Ref ref = index_[slot];
  if (ref != kNone) {
    unlink(ref);
  } else {
    if (size_ == max_entries_) {
      remove(find(entries_[oldest_].uin));
      slot = find(uin);  // removing may have moved the run
    }
    if (free_ != kNone) {
      ref = free_;
      free_ = entries_[ref].newer;
    } else {
      ref = static_cast<Ref>(entries_.size());
      entries_.emplace_back();
    }
    index_[slot] = ref;
    ++size_;
  }
  Entry& e = entries_[ref];
  e.uin = uin;
  e.hash = hash;
  e.expires = now + lifetime_;
  append(ref);
}

bool LoginCache::matches(Uin uin, std::string_view stored_hash, std::string_view password,
                         Clock::time_point now) {
  if (lifetime_ == std::chrono::seconds::zero()) return false;
  // Hashed before the look-up, so that the time taken does not tell
  // whether uin has an entry.
  KeyedHash hash = keyed_hash(uin, stored_hash, password);
  const bool same = matches_hash(uin, hash, now);
  sodium_memzero(hash.data(), hash.size());
  return same;
}

bool LoginCache::matches_hash(Uin uin, const KeyedHash& hash, Clock::time_point now) {
  if (lifetime_ == std::chrono::seconds::zero()) return false;
  bool same = false;
  const std::size_t slot = find(uin);
  const Ref ref = index_[slot];
  if (ref != kNone) {
    const Entry& e = entries_[ref];
    if (e.expires <= now) {
      remove(slot);
    } else {
      same = sodium_memcmp(hash.data(), e.hash.data(), hash.size()) == 0;
    }
  }
  return same;
}

void LoginCache::forget(Uin uin) {
  if (lifetime_ == std::chrono::seconds::zero()) return;
  const std::size_t slot = find(uin);
  if (index_[slot] != kNone) remove(slot);
}

std::size_t LoginCache::home(Uin uin) const {
  // Fibonacci hashing of the UIN mixed with the seed: the top bits.
  return static_cast<std::size_t>(((uin ^ seed_) * 0x9e3779b97f4a7c15u) >> shift_);
}

std::size_t LoginCache::find(Uin uin) const {
  const std::size_t mask = index_.size() - 1;
  std::size_t i = home(uin);
  while (index_[i] != kNone && entries_[index_[i]].uin != uin) i = (i + 1) & mask;
  return i;
}

void LoginCache::remove(std::size_t slot) {
  const Ref ref = index_[slot];
  unlink(ref);
  Entry& e = entries_[ref];
  sodium_memzero(e.hash.data(), e.hash.size());
  e.newer = free_;
  free_ = ref;
  --size_;

  // Linear probing without tombstones: later slots of the run move back
  // into the hole unless that would put them before their home.
  const std::size_t mask = index_.size() - 1;
  std::size_t hole = slot;
  for (std::size_t j = (slot + 1) & mask; index_[j] != kNone; j = (j + 1) & mask) {
    const std::size_t from_home = (j - home(entries_[index_[j]].uin)) & mask;
    const std::size_t from_hole = (j - hole) & mask;
    if (from_home >= from_hole) {
      index_[hole] = index_[j];
      hole = j;
    }
  }
  index_[hole] = kNone;
}

void LoginCache::unlink(Ref ref) {
  Entry& e = entries_[ref];
  if (e.older != kNone) {
    entries_[e.older].newer = e.newer;
  } else {
    oldest_ = e.newer;
  }
  if (e.newer != kNone) {
    entries_[e.newer].older = e.older;
  } else {
    newest_ = e.older;
  }
  e.older = kNone;
  e.newer = kNone;
}

void LoginCache::append(Ref ref) {
  Entry& e = entries_[ref];
  e.older = newest_;
  e.newer = kNone;
  if (newest_ != kNone) {
    entries_[newest_].newer = ref;
  } else {
    oldest_ = ref;
  }
  newest_ = ref;
}

}  // namespace dovetel::server
