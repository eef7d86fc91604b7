// The round-trip estimate and the in-flight table of acknowledged sending.
#include "dovetel/acknowledged.hpp"

#include "in_flight.hpp"

#include <algorithm>
#include <cstring>

namespace dovetel {

namespace {

// The inner max keeps the upper bound from falling below the lower one, which std::clamp requires.
// When a policy contradicts itself, the minimum wins: min 3 s with max 2 s gives 3 s.
Clock::duration bounded(Clock::duration timeout, const RetryPolicy& policy) {
  return std::clamp(timeout, policy.min_timeout, std::max(policy.min_timeout, policy.max_timeout));
}

Clock::duration absolute(Clock::duration d) { return d < Clock::duration::zero() ? -d : d; }

}  // namespace

// Forgets the measurements, so the next sample counts as a first one; until then the bounded
// initial time-out applies.
void RoundTripEstimator::reset(const RetryPolicy& policy) {
  measured_ = false;
  smoothed_ = Clock::duration::zero();
  variation_ = Clock::duration::zero();
  timeout_ = bounded(policy.initial_timeout, policy);
}

// RFC 6298, section 2: the first measurement R sets SRTT = R and
// RTTVAR = R/2; each later one RTTVAR = 3/4 RTTVAR + 1/4 |SRTT - R|, then
// SRTT = 7/8 SRTT + 1/8 R. RTO = SRTT + 4 RTTVAR, within the bounds.
void RoundTripEstimator::sample(Clock::duration round_trip, const RetryPolicy& policy) {
  if (round_trip < Clock::duration::zero()) round_trip = Clock::duration::zero();
  if (!measured_) {
    smoothed_ = round_trip;
    variation_ = round_trip / 2;
    measured_ = true;
  } else {
    // The variation must be updated first, because it needs the old average. Samples of 100 ms and
    // then 180 ms: variation (3 * 50 + 80) / 4 = 57.5, average (700 + 180) / 8 = 110, time-out 110
    // + 230 = 340 ms.
    variation_ = (3 * variation_ + absolute(smoothed_ - round_trip)) / 4;
    smoothed_ = (7 * smoothed_ + round_trip) / 8;
  }
  timeout_ = bounded(smoothed_ + 4 * variation_, policy);
}

}  // namespace dovetel

namespace dovetel::detail {

// Copies the packet into a free slot, or returns null when it is too large or the table is full.
// Each packet has its own allocation, so the pointer survives growth of slots_.
InFlightPacket* InFlightTable::add(std::uint16_t sequence, std::uint16_t command,
                                   const std::uint8_t* data, std::size_t size) {
  if (size > kCommandBufferSize) return nullptr;
  // Done before the full check, so a reused number can replace its own entry even in a full table.
  if (InFlightPacket* old = find(sequence)) remove(*old);
  if (full()) return nullptr;
  InFlightPacket* free = nullptr;
  for (const std::unique_ptr<InFlightPacket>& slot : slots_) {
    if (!slot->used) {
      free = slot.get();
      break;
    }
  }
  if (free == nullptr) {
    slots_.push_back(std::make_unique<InFlightPacket>());
    free = slots_.back().get();
  }
  // Saves the slot's buffer from the reset below for reuse. It never shrinks here, so `size`, not
  // bytes.size(), is the packet's length.
  std::vector<std::uint8_t> room = std::move(free->bytes);
  *free = InFlightPacket{};
  free->bytes = std::move(room);
  if (free->bytes.size() < size) free->bytes.resize(size);
  free->used = true;
  free->sequence = sequence;
  free->command = command;
  free->size = size;
  if (size > 0) std::memcpy(free->bytes.data(), data, size);
  ++count_;
  return free;
}

InFlightPacket* InFlightTable::find(std::uint16_t sequence) {
  if (count_ == 0) return nullptr;
  for (const std::unique_ptr<InFlightPacket>& slot : slots_) {
    if (slot->used && slot->sequence == sequence) return slot.get();
  }
  return nullptr;
}

InFlightPacket* InFlightTable::oldest(Operation operation) {
  InFlightPacket* first = nullptr;
  if (count_ == 0) return nullptr;
  for (const std::unique_ptr<InFlightPacket>& slot : slots_) {
    if (slot->used && slot->operation == operation &&
        (first == nullptr || slot->first_sent < first->first_sent)) {
      first = slot.get();
    }
  }
  return first;
}

// Only frees the slot; the packet's contents stay until add reuses it. The check keeps a second
// removal from lowering count_ twice.
void InFlightTable::remove(InFlightPacket& packet) {
  if (!packet.used) return;
  packet.used = false;
  --count_;
}

void InFlightTable::clear() {
  for (const std::unique_ptr<InFlightPacket>& slot : slots_) slot->used = false;
  count_ = 0;
}

void InFlightTable::clear_except(Operation kept) {
  for (const std::unique_ptr<InFlightPacket>& slot : slots_) {
    if (slot->used && slot->operation != kept) remove(*slot);
  }
}

// Destroys the slots, so pointers obtained from the table earlier become invalid.
void InFlightTable::release_if_empty() {
  if (count_ == 0) {
    slots_.clear();
    slots_.shrink_to_fit();
  }
}

Clock::time_point InFlightTable::earliest_deadline() const {
  Clock::time_point earliest = Clock::time_point::max();
  if (count_ == 0) return earliest;
  for (const std::unique_ptr<InFlightPacket>& slot : slots_) {
    if (slot->used) earliest = std::min(earliest, slot->deadline);
  }
  return earliest;
}

// A deadline equal to `now` is due, so a wake-up exactly at earliest_deadline finds its packet.
// The same packet comes back until its deadline is moved or it is removed.
InFlightPacket* InFlightTable::due(Clock::time_point now) {
  InFlightPacket* first = nullptr;
  if (count_ == 0) return nullptr;
  for (const std::unique_ptr<InFlightPacket>& slot : slots_) {
    if (slot->used && slot->deadline <= now &&
        (first == nullptr || slot->deadline < first->deadline)) {
      first = slot.get();
    }
  }
  return first;
}

}  // namespace dovetel::detail
