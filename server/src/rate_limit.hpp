// Token buckets, one per key (a client address, an account), to hold back
// costly requests such as logins and registrations.
//
// A bucket holds up to `burst` tokens and gains `per_second` tokens each
// second; a request takes one token and is refused when the bucket has
// less than one. A key seen for the first time starts with a full bucket.
// Each bucket is kept as one integer time point, the moment it will be full
// again, so the tokens follow from elapsed time alone: nothing accumulates
// rounding, a bucket never holds more than `burst`, and a time point
// earlier than one already seen adds nothing.
//
// Memory is fixed when the limiter is made: at most max_tracked keys, in an
// open-addressing table of twice that many 16-byte slots (2 MiB for the
// default kMaxTracked), hashed with a random key so that chosen keys do not
// pile up in one place. allow() never allocates.
//
// A full table: someone forging many source addresses fills it. Keys
// already tracked keep their own buckets; every new key then shares a
// single overflow bucket with the same limit, so the flood as a whole gets
// `burst` requests and then `per_second`, while clients already known are
// not crowded out. prune() forgets full buckets, making room again;
// forgetting a full bucket changes nothing, since a new key starts full.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace dovetel::server {

struct RateLimit {
  double per_second = 0;  // tokens gained per second; 0: no limit at all
  double burst = 0;       // bucket size; ignored when per_second is 0
};

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // Most keys tracked, and the default: 65,536 client addresses or
  // accounts with a recent costly request.
  static constexpr std::size_t kMaxTracked = 65536;
  // Slowest refill: one token an hour. Together with kMaxBurst this keeps
  // a bucket's time point within 64-bit nanoseconds.
  static constexpr double kMinPerSecond = 1.0 / 3600;
  // Fastest refill: beyond this a limit no longer limits anything.
  static constexpr double kMaxPerSecond = 1e6;
  // Largest bucket.
  static constexpr double kMaxBurst = 1e6;

  // Whether limit can be used: per_second 0 (no limit), or per_second in
  // [kMinPerSecond, kMaxPerSecond] and burst in [1, kMaxBurst] (a bucket
  // that never holds a whole token would refuse everything).
  static bool valid(const RateLimit& limit);

  // Throws std::invalid_argument when limit is not valid() or max_tracked
  // is 0 or above kMaxTracked, std::runtime_error when the system gives no
  // random bytes for the table's hash.
  explicit RateLimiter(RateLimit limit, std::size_t max_tracked = kMaxTracked);

  // Takes one token from key's bucket at now; false (and nothing taken)
  // when it has less than one. Always true without a limit.
  bool allow(std::uint64_t key, Clock::time_point now);

  // Forgets the keys whose bucket is full at now. Meant for a periodic
  // timer: it reads the whole table.
  void prune(Clock::time_point now);

  std::size_t tracked() const { return size_; }
  const RateLimit& limit() const { return limit_; }

 private:
  // No real time point is this far back.
  static constexpr std::int64_t kEmpty = std::numeric_limits<std::int64_t>::min();
  struct Slot {
    std::uint64_t key = 0;
    std::int64_t full_at = kEmpty;  // nanoseconds on Clock; kEmpty: a free slot
  };

  std::size_t home(std::uint64_t key) const;
  bool take(std::int64_t& full_at, std::int64_t now) const;
  void erase(std::size_t index);

  RateLimit limit_;
  bool unlimited_;
  std::int64_t interval_ = 0;   // nanoseconds per token
  std::int64_t tolerance_ = 0;  // (burst - 1) tokens' worth of nanoseconds
  std::size_t max_tracked_;
  std::size_t size_ = 0;
  std::size_t mask_ = 0;
  std::uint64_t seed_[2] = {};
  std::vector<Slot> slots_;
  std::int64_t overflow_full_at_ = kEmpty;
};

}  // namespace dovetel::server
