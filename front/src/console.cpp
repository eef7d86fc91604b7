#include "console.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>


namespace dovetel::front {

namespace {

// Most lines fit the stack buffer; a longer one is formatted again into a
// buffer of its own size, so no line is ever cut.
constexpr std::size_t kConsoleLineSize = 512;

bool quiet = false;

int write_line(std::FILE* stream, const char* prefix, const char* format, std::va_list args) {
  if (quiet) return 0;
  char small[kConsoleLineSize];
  std::va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(small, sizeof small, format, args);
  if (length < 0) {
    va_end(again);
    return 0;
  }
  if (static_cast<std::size_t>(length) < sizeof small) {
    std::fprintf(stream, "%s%s\n", prefix, small);
  } else {
    std::string whole(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(whole.data(), whole.size(), format, again);
    std::fprintf(stream, "%s%s\n", prefix, whole.c_str());
  }
  va_end(again);
  return length;
}

}  // namespace

int console_line(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  const int length = write_line(stdout, "", format, args);
  va_end(args);
  return length;
}

int console_error(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  const int length = write_line(stderr, "dovetel: ", format, args);
  va_end(args);
  return length;
}

void set_console_quiet(bool on) { quiet = on; }
bool console_quiet() { return quiet; }

void end_program(int status) {
  std::fflush(nullptr);
  std::exit(status);
}

}  // namespace dovetel::front
