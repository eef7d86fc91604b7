// Acknowledged sending: the retry policy, the round-trip estimate that the
// resend time-out follows (RFC 6298), and the fixed table of packets that
// wait for the server's acknowledgement.
#pragma once

#include <array>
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

// A packet waiting for its acknowledgement, kept whole so that it can go out
// again byte for byte under the same sequence number.
struct InFlightPacket {
  bool used = false;
  std::uint16_t sequence = 0;
  std::uint16_t command = 0;
  int attempts = 0;
  Clock::time_point first_sent;
  Clock::time_point deadline;  // when it goes out again, or is given up
  Clock::duration timeout{};   // the wait that led to deadline, doubled at each resend
  std::size_t size = 0;
  std::array<std::uint8_t, kCommandBufferSize> bytes{};
};

// At most this many packets of one session wait for acknowledgement at a
// time; a packet beyond them is refused, never queued.
inline constexpr std::size_t kMaxInFlight = 32;

// The packets in flight, in fixed slots: nothing is allocated per packet.
class InFlightTable {
 public:
  std::size_t size() const { return count_; }
  bool full() const { return count_ == kMaxInFlight; }

  // A free slot holding a copy of the packet, or nullptr when the table is
  // full or the packet does not fit a slot. A packet of the same number
  // still in the table is replaced.
  InFlightPacket* add(std::uint16_t sequence, std::uint16_t command, const std::uint8_t* data,
                      std::size_t size);
  InFlightPacket* find(std::uint16_t sequence);
  void remove(InFlightPacket& packet);
  void clear();

  // The earliest deadline of all packets; Clock::time_point::max() when
  // nothing is in flight.
  Clock::time_point earliest_deadline() const;
  // The packet with the earliest deadline not after now, or nullptr.
  InFlightPacket* due(Clock::time_point now);

 private:
  std::array<InFlightPacket, kMaxInFlight> slots_{};
  std::size_t count_ = 0;
};

}  // namespace dovetel
