// Counts heap allocations made through operator new in this process, so a
// benchmark can report how many one operation makes.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

namespace dovetel::bench {

std::uint64_t allocations();

// Sets the counter "allocs/op": allocations between `before` and now,
// divided by the iterations run.
inline void report_allocations(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(allocations() - before) /
                                                   static_cast<double>(state.iterations()));
}

}  // namespace dovetel::bench
