// The program's settings: the private configuration file ~/.dovetelrc,
// then the command line, which overrides it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console.hpp"
#include "dovetel/text_encoding.hpp"

// The server used when neither the configuration file nor the command line
// names one. Empty: a server must be named, so that the UIN and password
// never go to a host that nobody chose. A name, an IPv4 address or an IPv6
// address, bare or in brackets, given to the library as written.
#ifndef DOVETEL_DEFAULT_HOST
#define DOVETEL_DEFAULT_HOST ""
#endif

namespace dovetel::front {

// The password buffer: at most 11 characters and the terminating zero. A
// longer password is refused, never cut. dovetel-server warns when an
// account gets a longer password than this (its kMaxDovetelPassword, which
// tests/server/add_account_test.cpp holds equal to this one).
inline constexpr std::size_t kMaxPassword = 11;
inline constexpr std::size_t kPasswordSize = kMaxPassword + 1;

// The quiet period (-w, wait=): at most two minutes, given in seconds with
// decimals, kept in milliseconds.
using QuietPeriod = std::chrono::milliseconds;
inline constexpr QuietPeriod kMaxQuietPeriod = std::chrono::seconds(120);
// Its default: the length of each drain, or the extra wait before logging
// out when every message is confirmed.
inline constexpr QuietPeriod kDefaultDrain = std::chrono::seconds(5);
inline constexpr QuietPeriod kDefaultConfirmedQuietPeriod{0};

// The bound of a whole run (--timeout, timeout=), counted from the
// connection to the server: given in seconds with decimals, at most a day.
// Confirmed mode has one unless it is set: a minute, and a second more for
// each message. The default mode has none unless it is set.
using RunTimeout = std::chrono::milliseconds;
inline constexpr RunTimeout kMaxRunTimeout = std::chrono::hours(24);
inline constexpr RunTimeout kConfirmedTimeoutBase = std::chrono::seconds(60);
inline constexpr RunTimeout kConfirmedTimeoutPerMessage = std::chrono::seconds(1);

// The keep-alive interval while staying online (--keep-alive,
// keep_alive=): seconds with decimals, from 1 to 300; a minute unless set.
using KeepAlive = std::chrono::milliseconds;
inline constexpr KeepAlive kMinKeepAlive = std::chrono::seconds(1);
inline constexpr KeepAlive kMaxKeepAlive = std::chrono::seconds(300);
inline constexpr KeepAlive kDefaultKeepAlive = std::chrono::seconds(60);

// --retry-connect: at most this many attempts to reconnect in a row.
inline constexpr int kMaxRetryConnect = 1000000;

// --from, from=: at most this many senders in the list.
inline constexpr std::size_t kMaxFromSenders = 1000;

struct SenderSettings {
  std::int32_t own_uin = 0;  // usable values 1 to 2147483647
  std::array<char, kPasswordSize> password{};
  std::optional<std::string> url;
  int url_enabled = 0;
  std::optional<std::string> message_file;  // a path, or "-" for standard input
  std::string server_host = DOVETEL_DEFAULT_HOST;
  int server_port = 4000;
  bool server_named = false;  // icqhost= or -s was given, even if empty
  int quiet = 0;
  std::uint8_t log_level = 3;  // the library's log level; -l takes it modulo 256
  bool confirm = false;        // confirmed mode: -c, confirm=yes
  std::optional<QuietPeriod> quiet_period;      // -w, wait=; unset: the mode's default
  std::optional<std::string> unconfirmed_file;  // --unconfirmed
  std::optional<std::string> inbox_file;        // --inbox, inbox=
  TextEncoding charset = TextEncoding::koi8_r;  // --charset, charset=
  bool charset_named = false;                   // --charset or charset= was given
  std::optional<RunTimeout> timeout;            // --timeout, timeout=

  // Staying online. Each is opt-in; without them a run sends and ends.
  bool listen = false;                // --listen, listen=yes|no
  std::vector<std::int32_t> from;     // --from UIN[,UIN...], from=: shown senders
  bool follow = false;                // --follow, follow=yes|no
  std::optional<std::int32_t> to;     // --to, -t, to=: one message per line
  std::optional<int> retry_connect;   // --retry-connect, retry_connect=; unset: unbounded
  bool json = false;                  // --json, json=yes|no
  std::optional<KeepAlive> keep_alive;  // --keep-alive, keep_alive=; unset: the default
  std::optional<std::string> config_file;    // --config: read instead of ~/.dovetelrc
  std::optional<std::string> password_file;  // --password-file, password_file=

  bool operator==(const SenderSettings&) const = default;

  // Whether the run stays online: it reconnects, and ends on a signal.
  bool online() const { return listen || follow; }
  KeepAlive keep_alive_or_default() const { return keep_alive.value_or(kDefaultKeepAlive); }

  QuietPeriod quiet_period_or_default() const {
    return quiet_period.value_or(confirm ? kDefaultConfirmedQuietPeriod : kDefaultDrain);
  }
  // The run's bound for `messages` messages; nothing when it has none.
  std::optional<RunTimeout> timeout_or_default(std::size_t messages) const {
    if (timeout || !confirm) return timeout;
    return kConfirmedTimeoutBase +
           kConfirmedTimeoutPerMessage * static_cast<RunTimeout::rep>(messages);
  }
};

inline constexpr char config_name[] = ".dovetelrc";

// What the configuration file and the command line came to: the settings to
// run with, or the exit status the program ends with here, its lines
// already printed.
struct LoadedSettings {
  std::optional<SenderSettings> settings;
  int status = kExitSuccess;
};

// The home directory: HOME, or the password database's entry when HOME is
// unset or empty. Empty when there is none at all.
std::string home_directory();

// Reads the configuration file in `home` (none when empty), or the one
// --config names, then the command line (argv[0] is the program's name),
// then the password file when the last password setting names one. Gives
// settings only when the own UIN, the password and the message file (or
// --listen) are known and the options that need another have it. --help
// and --version are answered before the configuration file is read. A -q
// makes the console quiet.
LoadedSettings load_settings(int argc, char** argv, const std::string& home, Console& console);
// Reads one account's file, in the configuration file's format, for a
// program that keeps accounts online: refused unless the user owns it and
// nobody else may use it; then every token, and the password file when one
// is named. The reason when it is refused or cannot be read; the password
// is never in it.
std::optional<std::string> read_account_file(const std::string& path, SenderSettings& into,
                                             Console& console);
// Whether a server is named, or the build has a default host; when not,
// the line that says so.
bool require_server(const SenderSettings& settings, Console& console);

// What the command line asks for besides settings: to go on, or to end
// with the help, the version or the usage text (with "Info: <info>" when
// the info is not empty).
struct CommandLineEnd {
  enum class Kind { help, version, usage };
  Kind kind = Kind::usage;
  std::string info;
};
// Applies the command-line options, up to the first one that ends the run.
std::optional<CommandLineEnd> parse_command_line(SenderSettings& into, int argc, char** argv);

// A quiet period in seconds: digits with an optional decimal part (at most
// three decimals), from 0 to 120.
std::optional<QuietPeriod> parse_quiet_period(std::string_view text);
// A run's time-out in seconds, written the same way: more than 0, at most
// kMaxRunTimeout.
std::optional<RunTimeout> parse_run_timeout(std::string_view text);
// The keep-alive interval in seconds, written the same way: kMinKeepAlive
// to kMaxKeepAlive.
std::optional<KeepAlive> parse_keep_alive(std::string_view text);
// Seconds as the settings take them: "30", "0.25".
std::string seconds_text(std::chrono::milliseconds duration);
// The server's port as -s and icqport take it: 1 to 65535.
inline constexpr int kMinPort = 1;
inline constexpr int kMaxPort = 65535;

// "-s HOST[:PORT]": the host, and the port when one is given (1 to 65535).
// A host with two colons or more is a bare IPv6 address, which has no port
// part ("::1", and "::1:4000", itself an address). An IPv6 address with a
// port goes in brackets: "[::1]:4000", or "[::1]" without one; the host is
// then the address without its brackets, and the brackets must hold an IPv6
// address. Nothing when the port is not a number of that range, the host is
// empty, or a bracket is not closed.
struct ServerAddress {
  std::string host;
  std::optional<int> port;
};
std::optional<ServerAddress> parse_server_address(std::string_view text);
// What -s takes, for the line that refuses `text`: the form that `text`
// does not fit, or the bracket it lacks.
std::string_view server_address_rule(std::string_view text);

// The server as messages name it: "host:port", and an IPv6 address in
// brackets ("[::1]:4000"), so that the port cannot be read as part of it.
std::string server_text(std::string_view host, int port);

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
void print_banner(Console& console);

}  // namespace dovetel::front
