// The program's settings: the private configuration file ~/.dovetelrc,
// then the command line, which overrides it.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#ifndef DOVETEL_DEFAULT_HOST
#define DOVETEL_DEFAULT_HOST "icq.mirabilis.com"
#endif

namespace dovetel::front {

// The password buffer: at most 11 characters and the terminating zero. A
// longer password is refused, never cut.
inline constexpr std::size_t kPasswordSize = 12;
inline constexpr std::size_t kMaxPassword = kPasswordSize - 1;

struct SenderSettings {
  std::int32_t own_uin = 0;  // usable values 1 to 2147483647
  std::array<char, kPasswordSize> password{};
  std::optional<std::string> url;
  int url_enabled = 0;
  std::optional<std::string> message_file;  // a path, or "-" for standard input
  std::string server_host = DOVETEL_DEFAULT_HOST;
  int server_port = 4000;
  int quiet = 0;
};

inline constexpr char config_name[] = ".dovetelrc";

extern SenderSettings settings;

// Fills `settings` from the configuration file and the command line and
// returns only when the own UIN, the password and the message file are
// known; on every failure it ends the program.
void load_settings(int argc, char** argv);
// Applies the command-line options; called by load_settings.
void parse_command_line(int argc, char** argv);
// Prints the usage text (with "Info: <info>" when info is given) and ends
// the program with the failure status.
[[noreturn]] void show_usage(const char* info);

// Applies one token of the configuration file ("key=value", the key in any
// letter case). A token without "=" or with an unknown key changes nothing.
// Returns the reason when the value is refused.
std::optional<std::string> apply_config_token(SenderSettings& into, std::string_view token);

// Applies every token of a configuration file, in order, up to the first
// one refused, and returns that one's reason. Tokens are separated by white
// space. A read error ends the tokens like the end of the file; the caller
// tells them apart with ferror.
std::optional<std::string> apply_config_tokens(std::FILE* file, SenderSettings& into);

// The two banner lines.
void print_banner();

}  // namespace dovetel::front
