// The time a test moves by hand.
#pragma once

#include <chrono>

#include "dovetel/acknowledged.hpp"

namespace dovetel::test {

// It starts far from zero so that no deadline computed from it underflows.
struct ManualClock {
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  TimeSource source() {
    return [this] { return now; };
  }
};

}  // namespace dovetel::test
