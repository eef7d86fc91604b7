// How the load generator prints its figures: numbers with thousands
// separators, latency percentiles, and whether a goal is met.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dovetel::bench {

// 12345.6 -> "12,346"; with decimals, "12,345.6".
std::string thousands(double value, int decimals = 0);

// Per second, from a count and how long it took.
double per_second(std::size_t count, std::chrono::steady_clock::duration elapsed);

// Times from sending a packet to its acknowledgement, in milliseconds, and
// how many packets were never acknowledged.
struct Latencies {
  std::vector<double> ms;
  std::size_t unanswered = 0;
};

// "p50 0.21 ms, p99 0.80 ms, max 2.10 ms (2,000 packets, 0 unanswered)".
// Unanswered packets count as later than any answered one: a percentile
// that falls among them reads "unanswered".
std::string describe(Latencies latencies);

// Times in milliseconds, all answered: "median 61.20 ms (min 60.02, p90
// 64.10, max 70.33 ms; 20 logins)", `what` naming what was counted.
std::string describe_times(std::vector<double> ms, const char* what);

// "goal <= 3: met" and the like.
std::string goal(const char* text, bool met);

// Datagrams dropped so far because the receive buffer of the socket on
// 127.0.0.1:port was full (its "drops" in /proc/net/udp); 0 when there is
// no such socket.
std::uint64_t drops_at(std::uint16_t port);

// Prints one figure line at once, so that a long run shows its progress.
void print_figure(const std::string& line);

}  // namespace dovetel::bench
