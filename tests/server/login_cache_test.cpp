// The login cache: a remembered login matches until the moment it expires
// and not from then on; every input of the keyed hash counts, and a
// mismatch leaves the entry alone; a cache with no lifetime remembers
// nothing; the table stays within its bound, evicting the entry that
// expires soonest, and agrees with a plain model under long random runs;
// each cache hashes under its own key.
#include "login_cache.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

namespace dovetel::server {
namespace {

using namespace std::chrono_literals;

// Each time in these tests is an offset from this fixed point, so nothing depends on when the
// tests run. It lies an hour past the clock's zero, which keeps it distinct from a default time
// point.
const Clock::time_point t0 = Clock::time_point{} + 1h;

constexpr Uin kUin = 100000;
// The tests treat this as plain bytes: the cache is handed a stored hash and a password together
// and is never asked to check one against the other, so the two need not really belong together.
constexpr std::string_view kHash = "$y$j9T$0123456789abcdef$stored.hash.of.secret";
constexpr std::string_view kCachedPassword = "secret";

TEST(LoginCache, RefusesLifetimesAndSizesOutOfRange) {
  struct Bad {
    std::chrono::seconds lifetime;
    std::size_t max_entries;
  };
  // Each row breaks one limit by the smallest step and keeps the other argument valid, so a throw
  // can only come from the argument under test.
  const Bad bad[] = {
      {-1s, LoginCache::kMaxEntries},
      {LoginCache::kMaxLifetime + 1s, LoginCache::kMaxEntries},
      {LoginCache::kDefaultLifetime, 0},
      {LoginCache::kDefaultLifetime, LoginCache::kMaxEntries + 1},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(std::to_string(b.lifetime.count()) + " s, " + std::to_string(b.max_entries) +
                 " entries");
    EXPECT_THROW(LoginCache(b.lifetime, b.max_entries), std::invalid_argument);
  }
  // The limits themselves are allowed: a lifetime from 0 to kMaxLifetime, and a table of 1 to
  // kMaxEntries entries.
  EXPECT_NO_THROW(LoginCache(LoginCache::kMaxLifetime, 1));
  EXPECT_NO_THROW(LoginCache(0s, LoginCache::kMaxEntries));
}

class LoginCacheExpiry : public ::testing::TestWithParam<std::chrono::seconds> {};

TEST_P(LoginCacheExpiry, MatchesUntilJustBeforeTheLifetimeEnds) {
  const std::chrono::seconds lifetime = GetParam();
  // Halved in nanoseconds because half of the 1 s case would round down to 0 in whole seconds.
  const std::chrono::nanoseconds half = std::chrono::nanoseconds(lifetime) / 2;
  LoginCache cache(lifetime);
  EXPECT_EQ(cache.lifetime(), lifetime);
  EXPECT_FALSE(cache.matches(kUin, kHash, kCachedPassword, t0));

  cache.remember(kUin, kHash, kCachedPassword, t0);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.matches(kUin, kHash, kCachedPassword, t0));
  EXPECT_TRUE(cache.matches(kUin, kHash, kCachedPassword, t0 + half));
  // The last nanosecond of life. This needs a clock that counts in nanoseconds or finer; with a
  // coarser one the conversion to its time point would not compile.
  EXPECT_TRUE(cache.matches(kUin, kHash, kCachedPassword, t0 + lifetime - 1ns));
  EXPECT_EQ(cache.size(), 1u);

  // Expired at exactly the lifetime, and forgotten when found so.
  EXPECT_FALSE(cache.matches(kUin, kHash, kCachedPassword, t0 + lifetime));
  EXPECT_EQ(cache.size(), 0u);
  // This time matched before the expiry was noticed. That it no longer does shows that the entry
  // was really removed, not just judged too old for the time given.
  EXPECT_FALSE(cache.matches(kUin, kHash, kCachedPassword, t0 + lifetime - 1ns));
}

TEST_P(LoginCacheExpiry, ARepeatLoginStartsTheLifetimeAgain) {
  const std::chrono::seconds lifetime = GetParam();
  LoginCache cache(lifetime);
  // With a lifetime of 1 s the second login comes at 0.5 s and moves the expiry from 1 s to 1.5 s,
  // so the match at 1 s below holds only if the expiry was renewed.
  const Clock::time_point again = t0 + std::chrono::nanoseconds(lifetime) / 2;
  cache.remember(kUin, kHash, kCachedPassword, t0);
  cache.remember(kUin, kHash, kCachedPassword, again);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.matches(kUin, kHash, kCachedPassword, t0 + lifetime));
  EXPECT_TRUE(cache.matches(kUin, kHash, kCachedPassword, again + lifetime - 1ns));
  EXPECT_FALSE(cache.matches(kUin, kHash, kCachedPassword, again + lifetime));
}

// The names given here become part of the test names, where only letters, digits and underscores
// are allowed: 1 s becomes "1s".
INSTANTIATE_TEST_SUITE_P(LoginCache, LoginCacheExpiry,
                         ::testing::Values(1s, LoginCache::kDefaultLifetime,
                                           LoginCache::kMaxLifetime),
                         [](const auto& info) { return std::to_string(info.param.count()) + "s"; });

// One set of inputs that differs from the remembered login. The hash and password are owned
// strings, because several cases are joined from temporaries that a view would outlive.
struct MismatchCase {
  const char* name;
  Uin uin;
  std::string stored_hash;
  std::string password;
};

class LoginCacheMismatch : public ::testing::TestWithParam<MismatchCase> {};

TEST_P(LoginCacheMismatch, DoesNotMatchAndLeavesTheEntry) {
  const MismatchCase& c = GetParam();
  LoginCache cache(LoginCache::kDefaultLifetime);
  cache.remember(kUin, kHash, kCachedPassword, t0);

  EXPECT_FALSE(cache.matches(c.uin, c.stored_hash, c.password, t0 + 1s));
  EXPECT_EQ(cache.size(), 1u);
  // The size alone would not show an entry overwritten by the failed attempt; the original login
  // matching again does.
  EXPECT_TRUE(cache.matches(kUin, kHash, kCachedPassword, t0 + 2s));
  // Every input counts in the hash itself, not only in finding the entry.
  EXPECT_NE(cache.keyed_hash(c.uin, c.stored_hash, c.password),
            cache.keyed_hash(kUin, kHash, kCachedPassword));
}

// Owned copies for building the cases below, since a string_view cannot be joined with +.
const std::string hash_text(kHash);
const std::string password_text(kCachedPassword);

// Most cases change one input a little. The top-byte case keeps the low bits of the UIN, which a
// hash over a shortened UIN would miss. In the last two the joined bytes are unchanged, such as
// the hash plus "s" followed by "ecret", so the hash must also depend on where one input ends and
// the next begins.
INSTANTIATE_TEST_SUITE_P(
    LoginCache, LoginCacheMismatch,
    ::testing::Values(MismatchCase{"wrong_password", kUin, hash_text, "Secret"},
                      MismatchCase{"empty_password", kUin, hash_text, ""},
                      MismatchCase{"password_cut_short", kUin, hash_text,
                                   password_text.substr(0, password_text.size() - 1)},
                      MismatchCase{"password_with_more", kUin, hash_text, password_text + "1"},
                      MismatchCase{"another_uin", kUin + 1, hash_text, password_text},
                      MismatchCase{"uin_differing_in_its_top_byte", kUin | 0x40000000u, hash_text,
                                   password_text},
                      // The account's password changed: its stored hash did.
                      MismatchCase{"changed_stored_hash", kUin,
                                   "$y$j9T$fedcba9876543210$another.hash", password_text},
                      MismatchCase{"empty_stored_hash", kUin, "", password_text},
                      // The same bytes in a row, split elsewhere between hash and password.
                      MismatchCase{"password_start_moved_into_hash", kUin,
                                   hash_text + password_text.substr(0, 1), password_text.substr(1)},
                      MismatchCase{"hash_end_moved_into_password", kUin,
                                   hash_text.substr(0, hash_text.size() - 1),
                                   hash_text.substr(hash_text.size() - 1) + password_text}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoginCache, ANewPasswordReplacesTheOldEntry) {
  LoginCache cache(LoginCache::kDefaultLifetime);
  constexpr std::string_view kNewHash = "$y$j9T$fedcba9876543210$stored.hash.of.newer";
  cache.remember(kUin, kHash, kCachedPassword, t0);
  EXPECT_FALSE(cache.matches(kUin, kNewHash, "newer", t0 + 1s));

  // An account has one entry, so this login overwrites the old one and the size stays 1.
  cache.remember(kUin, kNewHash, "newer", t0 + 2s);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.matches(kUin, kNewHash, "newer", t0 + 3s));
  EXPECT_FALSE(cache.matches(kUin, kHash, kCachedPassword, t0 + 3s));
  // Not even the old password with the new stored hash.
  EXPECT_FALSE(cache.matches(kUin, kNewHash, kCachedPassword, t0 + 3s));
}

// A lifetime of 0 is how the cache is switched off: remember, matches and forget can still be
// called, and simply find or keep nothing.
TEST(LoginCache, NoLifetimeRemembersNothing) {
  LoginCache cache(0s);
  for (Uin uin = kUin; uin < kUin + 10; ++uin) cache.remember(uin, kHash, kCachedPassword, t0);
  EXPECT_EQ(cache.size(), 0u);
  for (Uin uin = kUin; uin < kUin + 10; ++uin) {
    EXPECT_FALSE(cache.matches(uin, kHash, kCachedPassword, t0));
  }
  cache.forget(kUin);
  EXPECT_EQ(cache.size(), 0u);
}

TEST(LoginCache, ForgetsOneUinOnly) {
  LoginCache cache(LoginCache::kDefaultLifetime);
  cache.remember(kUin, kHash, kCachedPassword, t0);
  cache.remember(kUin + 1, kHash, kCachedPassword, t0);

  cache.forget(kUin);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_FALSE(cache.matches(kUin, kHash, kCachedPassword, t0));
  EXPECT_TRUE(cache.matches(kUin + 1, kHash, kCachedPassword, t0));

  cache.forget(kUin + 2);  // never remembered
  cache.forget(kUin);      // already forgotten
  // Forgetting a UIN that has no entry changes nothing, for that UIN or for others.
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.matches(kUin + 1, kHash, kCachedPassword, t0));

  // Remembered again after being forgotten.
  cache.remember(kUin, kHash, kCachedPassword, t0 + 1s);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_TRUE(cache.matches(kUin, kHash, kCachedPassword, t0 + 1s));
}

class LoginCacheBound : public ::testing::TestWithParam<std::size_t> {};

TEST_P(LoginCacheBound, KeepsTheNewestEntriesWithinTheBound) {
  const std::size_t max_entries = GetParam();
  LoginCache cache(LoginCache::kDefaultLifetime, max_entries);
  // Enough logins to replace the whole table more than once. With a bound of 4 there are 13
  // logins, numbered 0 to 12, and 9 to 12 must survive.
  const std::size_t logins = 3 * max_entries + 1;
  for (std::size_t i = 0; i < logins; ++i) {
    // Logins are 1 ms apart, so no two entries expire together and the one to evict is
    // unambiguous.
    cache.remember(kUin + static_cast<Uin>(i), kHash, kCachedPassword, t0 + std::chrono::milliseconds(i));
    ASSERT_LE(cache.size(), max_entries) << "after " << i + 1 << " logins";
  }
  EXPECT_EQ(cache.size(), max_entries);
  // The oldest survivor is max_entries milliseconds old here, which must stay below the lifetime,
  // or it would fail to match through age and not through eviction.
  const Clock::time_point later = t0 + std::chrono::milliseconds(logins);
  for (std::size_t i = 0; i < logins; ++i) {
    const bool newest = i >= logins - max_entries;
    EXPECT_EQ(cache.matches(kUin + static_cast<Uin>(i), kHash, kCachedPassword, later), newest)
        << "login " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(LoginCache, LoginCacheBound,
                         ::testing::Values(std::size_t{1}, std::size_t{2}, std::size_t{4},
                                           std::size_t{64}, LoginCache::kMaxEntries));

TEST(LoginCache, WhenFullForgetsExpiredEntriesFirst) {
  // With a lifetime of 10 s the four entries expire at 10, 11, 18 and 19 s after t0.
  LoginCache cache(10s, 4);
  cache.remember(kUin + 1, kHash, kCachedPassword, t0);
  cache.remember(kUin + 2, kHash, kCachedPassword, t0 + 1s);
  cache.remember(kUin + 3, kHash, kCachedPassword, t0 + 8s);
  cache.remember(kUin + 4, kHash, kCachedPassword, t0 + 9s);

  // At t0 + 11s the first two have expired: both go, nothing live does.
  cache.remember(kUin + 5, kHash, kCachedPassword, t0 + 11s);
  // Evicting just one entry to make room would have left four.
  EXPECT_EQ(cache.size(), 3u);
  for (Uin uin = kUin + 3; uin <= kUin + 5; ++uin) {
    EXPECT_TRUE(cache.matches(uin, kHash, kCachedPassword, t0 + 11s)) << uin;
  }
}

TEST(LoginCache, WhenFullEvictsTheEntryThatExpiresSoonest) {
  LoginCache cache(LoginCache::kDefaultLifetime, 4);
  for (Uin i = 1; i <= 4; ++i)
    cache.remember(kUin + i, kHash, kCachedPassword, t0 + std::chrono::seconds(i));
  // The first logs in again: its entry now expires last.
  cache.remember(kUin + 1, kHash, kCachedPassword, t0 + 5s);
  EXPECT_EQ(cache.size(), 4u);

  // The expiry order is now 2, 3, 4, 1, so the second entry must go. Evicting by first arrival
  // would wrongly drop the first.
  cache.remember(kUin + 5, kHash, kCachedPassword, t0 + 6s);
  EXPECT_EQ(cache.size(), 4u);
  EXPECT_FALSE(cache.matches(kUin + 2, kHash, kCachedPassword, t0 + 6s));
  for (const Uin uin : {kUin + 1, kUin + 3, kUin + 4, kUin + 5}) {
    EXPECT_TRUE(cache.matches(uin, kHash, kCachedPassword, t0 + 6s)) << uin;
  }
}

// A cache agrees with a map that does the same in the plainest way, under
// a long run of random operations on few UINs in a small table, so that
// runs of the index collide, entries are evicted, expire and are forgotten
// in every order.
TEST(LoginCache, AgreesWithAPlainModel) {
  // Three times as many UINs as places, so a login often finds the table full and its own UIN
  // absent.
  constexpr std::size_t kMax = 16;
  constexpr std::chrono::seconds kLifetime = 60s;
  constexpr Uin kUins = 48;
  const std::string hashes[] = {"$y$j9T$aa$first", "$y$j9T$bb$second"};
  const std::string passwords[] = {"one", "two", "three"};

  // What the model keeps for a UIN. The pointers refer to the arrays above, which outlive the
  // model. The lifetime is constant and time never runs backwards, so the lowest order is also the
  // soonest expiry, and it settles ties between logins at the same instant.
  struct Remembered {
    const std::string* stored_hash;
    const std::string* password;
    Clock::time_point expires;
    std::uint64_t order;
  };
  std::map<Uin, Remembered> model;
  std::uint64_t order = 0;

  LoginCache cache(kLifetime, kMax);
  // The fixed seed makes a failing step repeatable with the same standard library; how the
  // distribution maps the raw numbers can differ between libraries.
  std::mt19937 random(20240611);
  // Picks from 0 to n - 1. n must be at least 1, since 0 - 1 would wrap to the largest value.
  auto pick = [&random](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  Clock::time_point now = t0;
  int matched = 0;
  int evicted = 0;
  int expired = 0;
  for (int step = 0; step < 20000; ++step) {
    // Mostly a busy table, now and then a quiet spell in which entries
    // expire.
    now += pick(100) == 0 ? std::chrono::milliseconds(pick(90000))
                          : std::chrono::milliseconds(pick(400));
    const Uin uin = kUin + static_cast<Uin>(pick(kUins));
    const std::string& stored_hash = hashes[pick(std::size(hashes))];
    const std::string& password = passwords[pick(std::size(passwords))];
    const std::size_t operation = pick(10);
    // Out of ten, four operations remember, five match and one forgets.
    if (operation < 4) {
      cache.remember(uin, stored_hash, password, now);
      // Each login first clears out everything expired, even when the table has room. This comes
      // before the check for a full table, so that a live entry is not evicted while a dead one
      // holds a place.
      expired += static_cast<int>(
          std::erase_if(model, [now](const auto& kv) { return kv.second.expires <= now; }));
      if (!model.contains(uin) && model.size() == kMax) {
        auto oldest = model.begin();
        for (auto it = model.begin(); it != model.end(); ++it) {
          if (it->second.order < oldest->second.order) oldest = it;
        }
        model.erase(oldest);
        ++evicted;
      }
      model[uin] = Remembered{&stored_hash, &password, now + kLifetime, ++order};
    } else if (operation < 9) {
      bool expected = false;
      // A lookup removes an expired entry only for the UIN asked about, whatever hash and password
      // come with it; other expired entries stay, and count in the size, until the next login.
      if (auto it = model.find(uin); it != model.end()) {
        if (it->second.expires <= now) {
          model.erase(it);
          ++expired;
        } else {
          expected = *it->second.stored_hash == stored_hash && *it->second.password == password;
        }
      }
      ASSERT_EQ(cache.matches(uin, stored_hash, password, now), expected) << "step " << step;
      matched += expected;
    } else {
      cache.forget(uin);
      model.erase(uin);
    }
    // Compared after every operation, so an entry wrongly kept or lost shows at once, even if no
    // lookup asks for it.
    ASSERT_EQ(cache.size(), model.size()) << "step " << step;
  }
  // The run went through what it is meant to.
  EXPECT_GT(matched, 200);
  // Without these floors, agreement could mean little, as when nothing was ever evicted. They are
  // loose because the exact counts depend on the random sequence.
  EXPECT_GT(evicted, 1000);
  EXPECT_GT(expired, 300);
}

TEST(LoginCache, EachCacheHashesUnderItsOwnKey) {
  LoginCache first(LoginCache::kDefaultLifetime);
  LoginCache second(LoginCache::kDefaultLifetime);
  const LoginCache::KeyedHash once = first.keyed_hash(kUin, kHash, kCachedPassword);
  // Within one cache the hash is repeatable; without that no login could ever match again.
  EXPECT_EQ(first.keyed_hash(kUin, kHash, kCachedPassword), once);
  EXPECT_NE(second.keyed_hash(kUin, kHash, kCachedPassword), once);
  // A cache that is off still has a key of its own.
  EXPECT_NE(LoginCache(0s).keyed_hash(kUin, kHash, kCachedPassword), once);

  // Entries belong to the cache that made them.
  first.remember(kUin, kHash, kCachedPassword, t0);
  EXPECT_TRUE(first.matches(kUin, kHash, kCachedPassword, t0));
  EXPECT_FALSE(second.matches(kUin, kHash, kCachedPassword, t0));
  // The failed lookup did not add an entry either.
  EXPECT_EQ(second.size(), 0u);
}

}  // namespace
}  // namespace dovetel::server
