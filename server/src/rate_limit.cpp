#include "rate_limit.hpp"

#include <sys/random.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

namespace dovetel::server {
namespace {

constexpr double kNanosecondsPerSecond = 1e9;

std::int64_t nanoseconds(RateLimiter::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

void fill_random(void* data, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(data);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = getrandom(bytes + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("cannot get random bytes: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
}

}  // namespace

bool RateLimiter::valid(const RateLimit& limit) {
  if (limit.per_second == 0) return true;
  // Written so that NaN fails every test.
  return limit.per_second >= kMinPerSecond && limit.per_second <= kMaxPerSecond &&
         limit.burst >= 1 && limit.burst <= kMaxBurst;
}

RateLimiter::RateLimiter(RateLimit limit, std::size_t max_tracked)
    : limit_(limit), unlimited_(limit.per_second == 0), max_tracked_(max_tracked) {
  if (!valid(limit)) throw std::invalid_argument("a rate limit needs a rate and a burst in range");
  if (max_tracked == 0 || max_tracked > kMaxTracked) {
    throw std::invalid_argument("a rate limiter tracks between 1 and " +
                                std::to_string(kMaxTracked) + " keys");
  }
  if (unlimited_) return;
  interval_ = std::llround(kNanosecondsPerSecond / limit.per_second);
  // Whole tokens in integers, so that a bucket of n tokens gives exactly n
  // however large; only a fraction of a token is rounded.
  const double whole = std::floor(limit.burst);
  tolerance_ = (static_cast<std::int64_t>(whole) - 1) * interval_ +
               std::llround((limit.burst - whole) * static_cast<double>(interval_));
  // At most half the slots in use: probes stay short and a free slot
  // always ends a run.
  slots_.assign(std::bit_ceil(2 * max_tracked_), Slot{0, kEmpty});
  mask_ = slots_.size() - 1;
  fill_random(seed_, sizeof seed_);
}

std::size_t RateLimiter::home(std::uint64_t key) const {
  // The splitmix64 finisher with the random seed mixed in between its
  // rounds: without the seed, nobody can choose keys that collide.
  std::uint64_t x = key + seed_[0];
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9u;
  x += seed_[1];
  x ^= x >> 27;
  x *= 0x94d049bb133111ebu;
  x ^= x >> 31;
  return static_cast<std::size_t>(x) & mask_;
}

bool RateLimiter::take(std::int64_t& full_at, std::int64_t now) const {
  // A bucket full at full_at lacks (full_at - now) / interval tokens now;
  // it can give one while it lacks at most burst - 1.
  const std::int64_t from = full_at > now ? full_at : now;
  if (from - now > tolerance_) return false;
  full_at = from + interval_;
  return true;
}

bool RateLimiter::allow(std::uint64_t key, Clock::time_point now) {
  if (unlimited_) return true;
  const std::int64_t t = nanoseconds(now);
  std::size_t i = home(key);
  while (slots_[i].full_at != kEmpty) {
    if (slots_[i].key == key) return take(slots_[i].full_at, t);
    i = (i + 1) & mask_;
  }
  if (size_ == max_tracked_) return take(overflow_full_at_, t);
  slots_[i] = Slot{key, t};  // a new key: full now
  ++size_;
  return take(slots_[i].full_at, t);
}

void RateLimiter::prune(Clock::time_point now) {
  if (unlimited_ || size_ == 0) return;
  const std::int64_t t = nanoseconds(now);
  // Scan from just after a free slot round to it: no run of slots crosses
  // the start, so erasing only ever moves slots not yet read into the
  // place being read or beyond it.
  std::size_t start = 0;
  while (slots_[start].full_at != kEmpty) ++start;
  std::size_t i = (start + 1) & mask_;
  while (i != start) {
    const Slot& slot = slots_[i];
    if (slot.full_at != kEmpty && slot.full_at <= t) {
      erase(i);  // i may now hold a slot moved back: read it again
    } else {
      i = (i + 1) & mask_;
    }
  }
}

void RateLimiter::erase(std::size_t index) {
  // Linear probing without tombstones: later slots of the run move back
  // into the hole unless that would put them before their home.
  std::size_t hole = index;
  for (std::size_t j = (index + 1) & mask_; slots_[j].full_at != kEmpty; j = (j + 1) & mask_) {
    const std::size_t from_home = (j - home(slots_[j].key)) & mask_;
    const std::size_t from_hole = (j - hole) & mask_;
    if (from_home >= from_hole) {
      slots_[hole] = slots_[j];
      hole = j;
    }
  }
  slots_[hole].full_at = kEmpty;
  --size_;
}

}  // namespace dovetel::server
