/*
 * Tells whether an address receives what it is sent, and parks one login per address meanwhile.
 * Both challenge() and answered() recompute the number from key, endpoint and epoch, so they agree
 * only within one object. A right answer enters the endpoint in a map with an expiry, which
 * checked() reads. The held logins have their own map and queue; the caller ties the two halves
 * together.
 */
#include "address_check.hpp"

#include <sodium.h>

#include <cstring>
#include <stdexcept>

namespace dovetel::server {

AddressCheck::AddressCheck() : start_(Clock::now()) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
  crypto_shorthash_keygen(key_.data());
}

std::uint16_t AddressCheck::number(const Endpoint& from, std::int64_t epoch) const {
  std::uint8_t input[sizeof from + sizeof epoch];
  std::memcpy(input, &from, sizeof from);
  std::memcpy(input + sizeof from, &epoch, sizeof epoch);
  std::uint8_t out[crypto_shorthash_BYTES];
  crypto_shorthash(out, input, sizeof input, key_.data());
  std::uint16_t n = 0;
  std::memcpy(&n, out, sizeof n);
  return n;
}

std::uint16_t AddressCheck::challenge(const Endpoint& from, Clock::time_point now) const {
  return number(from, (now - start_) / kEpoch);
}

bool AddressCheck::answered(const Endpoint& from, std::uint16_t n, Clock::time_point now) {
  const std::int64_t epoch = (now - start_) / kEpoch;
  // Challenged at 9 s (epoch 0) and answered at 12 s (epoch 1), a number still matches through
  // epoch - 1; at 20 s it no longer does.
  if (n != number(from, epoch) && n != number(from, epoch - 1)) return false;
  if (checked_.size() >= kMaxChecked) {
    for (auto it = checked_.begin(); it != checked_.end();) {
      it = it->second <= now ? checked_.erase(it) : std::next(it);
    }
    if (checked_.size() >= kMaxChecked) checked_.clear();
  }
  checked_[from] = now + kCheckedFor;
  return true;
}

bool AddressCheck::checked(const Endpoint& from, Clock::time_point now) const {
  const auto it = checked_.find(from);
  return it != checked_.end() && now < it->second;
}

void AddressCheck::hold(const Endpoint& from, const std::uint8_t* data, std::size_t size) {
  auto [it, fresh] = held_.try_emplace(from);
  // A login carries a password: what it replaces is wiped first.
  if (!fresh && !it->second.empty()) sodium_memzero(it->second.data(), it->second.size());
  it->second.assign(data, data + size);
  // A replaced login keeps its address's earlier place in the order.
  if (!fresh) return;
  held_order_.push_back(from);
  // The order may name addresses already taken out; the map is the bound.
  while (held_.size() > kHeldLogins || held_order_.size() > 2 * kHeldLogins) {
    const auto oldest = held_.find(held_order_.front());
    held_order_.pop_front();
    // Its login was already taken; the pop above still shortens the queue, so the loop ends.
    if (oldest == held_.end()) continue;
    sodium_memzero(oldest->second.data(), oldest->second.size());
    held_.erase(oldest);
  }
}

std::vector<std::uint8_t> AddressCheck::take_held(const Endpoint& from) {
  std::vector<std::uint8_t> out;
  const auto it = held_.find(from);
  if (it == held_.end()) return out;
  // Swapping hands over the buffer itself, so no second copy of the password stays behind unwiped.
  out.swap(it->second);
  held_.erase(it);
  return out;
}

}  // namespace dovetel::server
