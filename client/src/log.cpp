/*
 * Filters log lines by level, formats those that pass on the stack, and hands them with the
 * current time to the session's hook.
 */
#include "log.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace dovetel::detail {

namespace {

// The line may lie in log_vformat's stack buffer, so a hook must copy whatever it keeps after
// returning.
void deliver(SessionState& s, std::uint8_t level, const char* line) {
  const std::time_t now = std::time(nullptr);
  if (s.hooks.on_log) s.hooks.on_log(now, level, line);
}

}  // namespace

// With log_level 3, levels 0 to 3 pass and 4 is dropped.
bool log_wanted(const SessionState& s, std::uint8_t level) {
  return s.hooks.on_log && s.log_level >= level;
}

void log_text(SessionState& s, std::uint8_t level, const char* text) {
  if (!log_wanted(s, level)) return;
  deliver(s, level, text);
}

void log_format(SessionState& s, std::uint8_t level, std::size_t buffer_size, const char* format,
                ...) {
  if (!log_wanted(s, level)) return;
  va_list args;
  va_start(args, format);
  log_vformat(s, level, buffer_size, format, args);
  va_end(args);
}

void log_vformat(SessionState& s, std::uint8_t level, std::size_t buffer_size, const char* format,
                 va_list args) {
  if (!log_wanted(s, level)) return;
  char line[kLogLineSize];
  line[0] = '\0';  // what the hook sees if the buffer holds no character at all
  // The smaller size wins: 256 keeps at most 255 characters, while 5000 is held to the array's
  // 1024 bytes.
  std::vsnprintf(line, std::min(buffer_size, sizeof line), format, args);
  deliver(s, level, line);
}

}  // namespace dovetel::detail
