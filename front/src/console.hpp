// The program's console: every line the program itself prints goes through
// one, to standard output (line) or to standard error with the program's
// name in front (error). A quiet console (-q) prints nothing; a JSON
// console prints events in place of lines. The program's
// console writes to the process's streams; a console made without streams
// keeps the text, so that a test reads exactly what a run printed.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace dovetel::front {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = -1;  // the shell sees 255

class Console {
 public:
  // Writes to the two streams.
  Console(std::FILE* out, std::FILE* err) : out_(out), err_(err) {}
  // Keeps what it is given: out_text() and err_text().
  Console() = default;
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Formats the line (any length: a long line is printed whole), writes it
  // and a newline, and returns the formatted text's length; 0 and nothing
  // written while quiet.
  int line(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The same on standard error, as "dovetel: <text>".
  int error(const char* format, ...) __attribute__((format(printf, 2, 3)));

  void set_quiet(bool quiet) { quiet_ = quiet; }
  // The name before each error line: "dovetel" unless set.
  void set_name(const char* name) { name_ = name; }
  bool quiet() const { return quiet_; }
  // JSON Lines (--json): line() prints nothing; event() prints one JSON
  // object a line instead. Errors still go to standard error.
  void set_json(bool json) { json_ = json; }
  bool json() const { return json_; }
  // Writes one event (a JSON object without its line feed) and a line feed
  // to standard output, unless quiet; nothing outside JSON mode.
  void event(const std::string& json);

  // What a console without streams was given.
  const std::string& out_text() const { return out_text_; }
  const std::string& err_text() const { return err_text_; }

 private:
  int write(bool to_error, const char* format, std::va_list args);

  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
  std::string out_text_;
  std::string err_text_;
  bool quiet_ = false;
  bool json_ = false;
  const char* name_ = "dovetel";
};

}  // namespace dovetel::front
