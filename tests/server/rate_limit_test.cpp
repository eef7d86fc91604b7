// Token buckets: a burst then refusal, refill to the nanosecond and never
// past the bucket's size, no tokens from a clock that goes back, a table
// that stays within its size under a flood of new keys, and pruning that
// forgets only full buckets.
#include "rate_limit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace dovetel::server {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimiter::Clock;

const Clock::time_point t0 = Clock::time_point{} + 1h;

// Requests key can make at now before the first refusal.
int take_all(RateLimiter& limiter, std::uint64_t key, Clock::time_point now) {
  // A broken limiter must not loop forever; above every valid burst.
  constexpr int kGuard = 2 * static_cast<int>(RateLimiter::kMaxBurst);
  int n = 0;
  while (n < kGuard && limiter.allow(key, now)) ++n;
  return n;
}

struct RefillCase {
  const char* name;
  RateLimit limit;
  int burst;                       // requests allowed at once from full
  std::chrono::nanoseconds token;  // wait for one more after the burst
};

class RateLimitRefill : public ::testing::TestWithParam<RefillCase> {};

TEST_P(RateLimitRefill, BurstThenOneTokenPerIntervalNeverAboveTheBurst) {
  const RefillCase& c = GetParam();
  RateLimiter limiter(c.limit);
  constexpr std::uint64_t kKey = 42;

  EXPECT_EQ(take_all(limiter, kKey, t0), c.burst);
  EXPECT_FALSE(limiter.allow(kKey, t0 + c.token - 1ns));
  EXPECT_TRUE(limiter.allow(kKey, t0 + c.token));
  EXPECT_FALSE(limiter.allow(kKey, t0 + c.token));

  // A clock going back, or standing still, adds nothing.
  EXPECT_FALSE(limiter.allow(kKey, t0));
  EXPECT_FALSE(limiter.allow(kKey, t0 + c.token));

  // A long quiet spell fills the bucket to its size and no further.
  EXPECT_EQ(take_all(limiter, kKey, t0 + 24h), c.burst);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, RateLimitRefill,
    ::testing::Values(RefillCase{"one_a_second", {1, 1}, 1, 1s},
                      RefillCase{"two_a_second_burst_three", {2, 3}, 3, 500ms},
                      RefillCase{"one_every_two_seconds", {0.5, 2}, 2, 2s},
                      // Half a token is left after the burst: the next one
                      // comes after half an interval.
                      RefillCase{"fractional_burst", {1, 2.5}, 2, 500ms},
                      RefillCase{"fast", {1000, 5}, 5, 1ms},
                      RefillCase{"slowest", {RateLimiter::kMinPerSecond, 1}, 1, 1h},
                      RefillCase{"fastest", {RateLimiter::kMaxPerSecond, 1}, 1, 1us}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RateLimit, NoLimitAllowsEverythingAndTracksNothing) {
  RateLimiter limiter(RateLimit{0, 0});
  for (std::uint64_t key = 0; key < 1000; ++key) EXPECT_TRUE(limiter.allow(key % 3, t0));
  EXPECT_EQ(limiter.tracked(), 0u);
}

TEST(RateLimit, RefusesLimitsAndSizesOutOfRange) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const RateLimit bad[] = {
      {-1, 1},
      {kNaN, 1},
      {kInf, 1},
      {RateLimiter::kMinPerSecond / 2, 1},
      {RateLimiter::kMaxPerSecond * 2, 1},
      {1, 0},
      {1, 0.5},
      {1, kNaN},
      {1, kInf},
      {1, RateLimiter::kMaxBurst * 2},
  };
  for (const RateLimit& limit : bad) {
    SCOPED_TRACE(std::to_string(limit.per_second) + " per second, burst " +
                 std::to_string(limit.burst));
    EXPECT_FALSE(RateLimiter::valid(limit));
    EXPECT_THROW(RateLimiter{limit}, std::invalid_argument);
  }
  EXPECT_TRUE(RateLimiter::valid({RateLimiter::kMaxPerSecond, RateLimiter::kMaxBurst}));
  EXPECT_TRUE(RateLimiter::valid({RateLimiter::kMinPerSecond, RateLimiter::kMaxBurst}));
  EXPECT_THROW(RateLimiter(RateLimit{1, 1}, 0), std::invalid_argument);
  EXPECT_THROW(RateLimiter(RateLimit{1, 1}, RateLimiter::kMaxTracked + 1), std::invalid_argument);
}

TEST(RateLimit, LongestBucketStaysExact) {
  // The slowest refill with the largest bucket: the time points involved
  // reach about 3.6e18 ns and must neither overflow nor lose the last token.
  RateLimiter limiter(RateLimit{RateLimiter::kMinPerSecond, RateLimiter::kMaxBurst});
  const auto burst = static_cast<int>(RateLimiter::kMaxBurst);
  EXPECT_EQ(take_all(limiter, 1, t0), burst);
  EXPECT_FALSE(limiter.allow(1, t0 + 1h - 1ns));
  EXPECT_TRUE(limiter.allow(1, t0 + 1h));
}

TEST(RateLimit, FullTableSharesOneOverflowBucketAmongNewKeys) {
  constexpr std::size_t kTracked = 4;
  RateLimiter limiter(RateLimit{1, 2}, kTracked);
  for (std::uint64_t key = 1; key <= kTracked; ++key) EXPECT_TRUE(limiter.allow(key, t0));
  EXPECT_EQ(limiter.tracked(), kTracked);

  // New keys while the table is full: two requests between all of them.
  EXPECT_TRUE(limiter.allow(100, t0));
  EXPECT_TRUE(limiter.allow(101, t0));
  EXPECT_FALSE(limiter.allow(102, t0));
  EXPECT_FALSE(limiter.allow(100, t0));
  EXPECT_EQ(limiter.tracked(), kTracked);
  // Known keys keep their own buckets through the flood.
  for (std::uint64_t key = 1; key <= kTracked; ++key) {
    EXPECT_TRUE(limiter.allow(key, t0));
    EXPECT_FALSE(limiter.allow(key, t0));
  }
  // The overflow bucket refills like any other.
  EXPECT_TRUE(limiter.allow(103, t0 + 1s));
  EXPECT_FALSE(limiter.allow(104, t0 + 1s));

  // Once pruning makes room, a new key gets a bucket of its own.
  limiter.prune(t0 + 2s);
  EXPECT_EQ(limiter.tracked(), 0u);
  EXPECT_EQ(take_all(limiter, 105, t0 + 2s), 2);
  EXPECT_EQ(limiter.tracked(), 1u);
}

TEST(RateLimit, PruneForgetsFullBucketsAndKeepsTheRestIntact) {
  // Enough keys for long probe runs, so that erasing moves entries around.
  constexpr std::size_t kKeys = 1000;
  RateLimiter limiter(RateLimit{1, 3}, 1024);
  // Keys spread over the whole range, 0 and the largest included.
  const auto key_of = [](std::size_t i) -> std::uint64_t {
    if (i == 0) return 0;
    if (i == 1) return std::numeric_limits<std::uint64_t>::max();
    return i * 0x9e3779b97f4a7c15u;
  };
  // Even keys take one token (full again at t0 + 1s), odd keys all three
  // (full at t0 + 3s).
  for (std::size_t i = 0; i < kKeys; ++i) {
    if (i % 2 == 0) {
      ASSERT_TRUE(limiter.allow(key_of(i), t0)) << i;
    } else {
      ASSERT_EQ(take_all(limiter, key_of(i), t0), 3) << i;
    }
  }
  limiter.prune(t0 + 1s - 1ns);
  EXPECT_EQ(limiter.tracked(), kKeys);  // nothing full yet

  limiter.prune(t0 + 1s);
  EXPECT_EQ(limiter.tracked(), kKeys / 2);
  // Every odd key is still found with its one refilled token: a key lost
  // while others were erased would come back with a full bucket.
  for (std::size_t i = 1; i < kKeys; i += 2) {
    EXPECT_EQ(take_all(limiter, key_of(i), t0 + 1s), 1) << i;
  }
  // The even keys start afresh.
  for (std::size_t i = 0; i < kKeys; i += 2) {
    EXPECT_EQ(take_all(limiter, key_of(i), t0 + 1s), 3) << i;
  }
  EXPECT_EQ(limiter.tracked(), kKeys);

  // All empty at t0 + 1s: all full at t0 + 4s.
  limiter.prune(t0 + 4s);
  EXPECT_EQ(limiter.tracked(), 0u);
}

}  // namespace
}  // namespace dovetel::server
