// Deliberate datagram loss and duplication for tests: each direction drops
// a datagram with one probability and sends or handles it twice with
// another, drawn from one generator seeded at start, so a run can be
// repeated.
#pragma once

#include <cstdint>
#include <random>

namespace dovetel::server {

struct FaultSettings {
  double drop_in = 0;
  double drop_out = 0;
  double duplicate_in = 0;
  double duplicate_out = 0;
  std::uint64_t seed = 1;

  bool any() const { return drop_in > 0 || drop_out > 0 || duplicate_in > 0 || duplicate_out > 0; }
};

class FaultInjector {
 public:
  explicit FaultInjector(const FaultSettings& settings)
      : settings_(settings), random_(settings.seed) {}

  bool drop_incoming() { return happens(settings_.drop_in); }
  bool drop_outgoing() { return happens(settings_.drop_out); }
  bool duplicate_incoming() { return happens(settings_.duplicate_in); }
  bool duplicate_outgoing() { return happens(settings_.duplicate_out); }

 private:
  // No draw at all for a probability of 0, so a server without faults
  // behaves the same whatever the seed.
  bool happens(double probability) {
    if (probability <= 0) return false;
    return std::uniform_real_distribution<double>(0, 1)(random_) < probability;
  }

  FaultSettings settings_;
  std::mt19937_64 random_;
};

}  // namespace dovetel::server
