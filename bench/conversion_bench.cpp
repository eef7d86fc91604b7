// Cyrillic conversion per byte, and the duplicate bitmap's test and mark.
#include <benchmark/benchmark.h>

#include <string>

#include "allocation_counter.hpp"
#include "dovetel/client.hpp"

namespace dovetel::bench {
namespace {

void BM_RussianConvert(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::string text;
  // The bytes run from 0x80 to 0xFF and start over at i = 128, so none is zero and the string ends
  // only at its full size.
  for (std::size_t i = 0; i < size; ++i) text.push_back(static_cast<char>(0x80 + i % 128));
  session.log_level = 0;
  const std::uint64_t before = allocations();
  for (auto _ : state) {
    // The text is not refilled between iterations: whatever the call writes into it is the next
    // iteration's input.
    russian_convert("kw", text.data());
    benchmark::DoNotOptimize(text.data());
  }
  report_allocations(state, before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_RussianConvert)->Arg(16)->Arg(511);

void BM_SeenTestAndMark(benchmark::State& state) {
  session.seen_sequences.fill(0);
  std::uint16_t sequence = 0;
  const std::uint64_t before = allocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(is_seen(sequence));
    mark_seen(sequence);
    // 7919 is odd, so it shares no factor with 65536: the sequence goes 0, 7919, ... 63352, then
    // wraps to 5735, and repeats only after 65536 steps.
    sequence = static_cast<std::uint16_t>(sequence + 7919);  // visits every number
  }
  report_allocations(state, before);
}
BENCHMARK(BM_SeenTestAndMark);

}  // namespace
}  // namespace dovetel::bench
