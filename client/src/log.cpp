#include "log.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "dovetel/client.hpp"

namespace dovetel {

bool log_wanted(std::uint8_t level) { return session.hooks.on_log && session.log_level >= level; }

void log_text(std::uint8_t level, const char* text) {
  if (!log_wanted(level)) return;
  session.hooks.on_log(std::time(nullptr), level, text);
}

void log_format(std::uint8_t level, std::size_t buffer_size, const char* format, ...) {
  if (!log_wanted(level)) return;
  char line[kLogLineSize];
  line[0] = '\0';  // what the hook sees if the buffer holds no character at all
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, std::min(buffer_size, sizeof line), format, args);
  va_end(args);
  session.hooks.on_log(std::time(nullptr), level, line);
}

}  // namespace dovetel
