/*
 * Formats printf-style lines through one shared routine, which adds the error prefix and the
 * newline and sends the result to a stream or, when that stream is null, to a string kept in the
 * object.
 */
#include "console.hpp"

#include <cstdarg>

namespace dovetel::front {

namespace {

// Most lines fit the stack buffer; a longer one is formatted again into a
// buffer of its own size, so no line is ever cut.
constexpr std::size_t kConsoleLineSize = 512;


}  // namespace

int Console::write(bool to_error, const char* format, std::va_list args) {
  if (quiet_) return 0;
  char small[kConsoleLineSize];
  std::va_list again;
  // The first vsnprintf uses up args, so a second pass needs its own copy, ended on both ways out.
  va_copy(again, args);
  const int length = std::vsnprintf(small, sizeof small, format, args);
  if (length < 0) {
    va_end(again);
    return 0;
  }
  std::string whole;
  const char* text = small;
  // The length leaves out the terminating null: 511 characters just fit, while 512 need the second
  // pass and a 513-byte buffer.
  if (static_cast<std::size_t>(length) >= sizeof small) {
    whole.assign(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(whole.data(), whole.size(), format, again);
    text = whole.c_str();
  }
  va_end(again);
  const std::string prefix = to_error ? std::string(name_) + ": " : std::string();
  if (std::FILE* stream = to_error ? err_ : out_) {
    std::fprintf(stream, "%s%s\n", prefix.c_str(), text);
  } else {
    std::string& kept = to_error ? err_text_ : out_text_;
    kept.append(prefix).append(text, static_cast<std::size_t>(length)).push_back('\n');
  }
  return length;
}

void Console::event(const std::string& json) {
  if (quiet_ || !json_) return;
  if (out_ != nullptr) {
    std::fprintf(out_, "%s\n", json.c_str());
  } else {
    out_text_.append(json).push_back('\n');
  }
}

int Console::line(const char* format, ...) {
  // Tested here and not in write, which error shares, so that errors still print in JSON mode.
  if (json_) return 0;
  std::va_list args;
  va_start(args, format);
  const int length = write(false, format, args);
  va_end(args);
  return length;
}

int Console::error(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  const int length = write(true, format, args);
  va_end(args);
  return length;
}

}  // namespace dovetel::front
