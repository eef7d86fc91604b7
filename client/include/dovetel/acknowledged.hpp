// Acknowledged sending: the retry policy, the round-trip estimate that the
// resend time-out follows (RFC 6298), and the bound on packets in flight.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "dovetel/protocol.hpp"

namespace dovetel {

using Clock = std::chrono::steady_clock;
// Where a session takes the time from; empty means Clock::now. Tests install
// a clock they move by hand.
using TimeSource = std::function<Clock::time_point()>;

struct RetryPolicy {
  // The time-out before the first round trip has been measured.
  Clock::duration initial_timeout = std::chrono::seconds(1);
  // Bounds of every time-out, measured or backed off.
  Clock::duration min_timeout = std::chrono::milliseconds(200);
  Clock::duration max_timeout = std::chrono::seconds(8);
  // Sends of one packet, the first included, before it is given up.
  int max_attempts = 6;
};

// Smoothed round-trip time and its variation, and the time-out they give:
// RTO = SRTT + 4 * RTTVAR, within the policy's bounds. Only packets that were
// sent once are measured (Karn's rule), so a late acknowledgement of a
// resent packet never shrinks the time-out.
class RoundTripEstimator {
 public:
  void reset(const RetryPolicy& policy);
  void sample(Clock::duration round_trip, const RetryPolicy& policy);

  bool measured() const { return measured_; }
  Clock::duration smoothed() const { return smoothed_; }
  Clock::duration variation() const { return variation_; }
  Clock::duration timeout() const { return timeout_; }

 private:
  bool measured_ = false;
  Clock::duration smoothed_{};
  Clock::duration variation_{};
  Clock::duration timeout_ = std::chrono::seconds(1);
};

// At most this many packets of one session wait for acknowledgement at a
// time; a packet beyond them is refused, never queued.
inline constexpr std::size_t kMaxInFlight = 32;

}  // namespace dovetel
