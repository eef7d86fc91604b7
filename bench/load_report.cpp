/*
 * Turns counts, durations and latency samples into the text of the printed figures, and reads the
 * kernel's count of dropped datagrams. The two describe functions sort their own copy of the
 * samples, pick percentiles by rank and format the numbers through thousands(). Callers join such
 * strings into a line and hand it to print_figure().
 */
#include "load_report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace dovetel::bench {

std::string thousands(double value, int decimals) {
  char digits[64];
  std::snprintf(digits, sizeof digits, "%.*f", decimals, std::fabs(value));
  const std::string_view text(digits);
  // Without decimals there is no point and find() returns npos, which min() turns into the full
  // length.
  const std::size_t whole = std::min(text.find('.'), text.size());
  // The digits before the point in groups of three, then the rest.
  std::string grouped(value < 0 ? "-" : "");
  for (std::size_t at = 0; at < whole; ++at) {
    // The digits still to come decide: in 12345.6 whole is 5, so the comma goes in before at = 2,
    // where three remain.
    if (at > 0 && (whole - at) % 3 == 0) grouped += ',';
    grouped += text[at];
  }
  grouped += text.substr(whole);
  return grouped;
}

double per_second(std::size_t count, std::chrono::steady_clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // A relay round that delivered nothing has an end time still at its default, before its start;
  // the negative span gives 0 here, as a zero one does.
  return seconds > 0 ? static_cast<double>(count) / seconds : 0.0;
}

std::string describe(Latencies latencies) {
  auto& ms = latencies.ms;
  std::sort(ms.begin(), ms.end());
  const std::size_t total = ms.size() + latencies.unanswered;
  const auto at = [&](double fraction) -> std::string {
    if (total == 0) return "-";
    // The smallest value with at least this fraction of all packets at or
    // below it.
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(total)));
    const std::size_t index = rank == 0 ? 0 : rank - 1;
    // The sorted list holds answered packets only, and the unanswered ones rank after it. With 197
    // answered and 3 not, p99 has rank 198 and index 197, just past the end.
    if (index >= ms.size()) return "unanswered";
    return thousands(ms[index], 2) + " ms";
  };
  const std::string max = latencies.unanswered > 0
                              ? "unanswered"
                              : (ms.empty() ? "-" : thousands(ms.back(), 2) + " ms");
  return "p50 " + at(0.50) + ", p99 " + at(0.99) + ", max " + max + " (" +
         thousands(static_cast<double>(total)) + " packets, " +
         thousands(static_cast<double>(latencies.unanswered)) + " unanswered" +
         (latencies.unanswered > 0 && !ms.empty()
              ? "; slowest answered " + thousands(ms.back(), 2) + " ms"
              : "") +
         ")";
}

std::string describe_times(std::vector<double> ms, const char* what) {
  if (ms.empty()) return std::string("no ") + what;
  std::sort(ms.begin(), ms.end());
  const auto rank = static_cast<std::size_t>(std::ceil(0.9 * static_cast<double>(ms.size())));
  // An even count takes the lower of the two middle values: of 20 times, the median is the 10th
  // and p90 the 18th.
  return "median " + thousands(ms[(ms.size() - 1) / 2], 2) + " ms (min " +
         thousands(ms.front(), 2) + ", p90 " + thousands(ms[rank == 0 ? 0 : rank - 1], 2) +
         ", max " + thousands(ms.back(), 2) + " ms; " + thousands(static_cast<double>(ms.size())) +
         " " + what + ")";
}

std::string goal(const char* text, bool met) {
  return std::string("goal ") + text + ": " + (met ? "met" : "NOT met");
}

std::uint64_t drops_at(std::uint16_t port) {
  // One socket a line: "sl local_address rem_address ... drops", the local
  // address as hexadecimal IP:PORT, 127.0.0.1 reading 0100007F.
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", unsigned{port});
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // the names of the columns
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot;
    std::string address;
    if (!(fields >> slot >> address) || address != local) continue;
    std::string field;
    std::string last;
    while (fields >> field) last = field;
    // The count is cumulative, so run_round() subtracts a reading taken before the round.
    return last.empty() ? 0 : std::stoull(last);
  }
  return 0;
}

void print_figure(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace dovetel::bench
