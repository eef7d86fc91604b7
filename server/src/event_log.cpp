/*
 * Formats a local-time stamp, the caller's text and a newline through one shared helper, which
 * event and debug reach only past a check of level_.
 */
#include "event_log.hpp"

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace dovetel::server {

namespace {

void write_line(const char* format, va_list args) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::printf("%s ", stamp);
  std::vprintf(format, args);
  std::putchar('\n');
  // A pipe or file is fully buffered, so unflushed lines would be lost in a crash.
  std::fflush(stdout);
}

}  // namespace

void EventLog::failure(const char* format, ...) {
  va_list args;
  va_start(args, format);
  write_line(format, args);
  va_end(args);
}

void EventLog::event(const char* format, ...) {
  if (level_ < 1) return;
  va_list args;
  va_start(args, format);
  write_line(format, args);
  va_end(args);
}

void EventLog::debug(const char* format, ...) {
  // The caller has evaluated the arguments even when this returns; debugging() lets it skip costly
  // ones.
  if (level_ < 2) return;
  va_list args;
  va_start(args, format);
  write_line(format, args);
  va_end(args);
}

}  // namespace dovetel::server
