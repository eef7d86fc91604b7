// The program's two console routines and its one way out. Every line the
// program itself prints goes through console_line (standard output) or
// console_error (standard error, with the program's name in front); both
// print nothing once set_console_quiet(true) has been called (-q).
#pragma once

namespace dovetel::front {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = -1;  // the shell sees 255

// Formats the line (any length: a long line is printed whole), writes it and
// a newline to standard output, and returns the formatted text's length;
// 0 and nothing written while quiet.
int console_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same on standard error, as "dovetel: <text>".
int console_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

void set_console_quiet(bool quiet);
bool console_quiet();

// Ends the program with the status; output written so far is flushed.
[[noreturn]] void end_program(int status);

}  // namespace dovetel::front
