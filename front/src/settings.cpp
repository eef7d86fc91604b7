#include "settings.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "charset.hpp"
#include "console.hpp"
#include "dovetel/client.hpp"
#include "numbers.hpp"

namespace dovetel::front {

namespace {

constexpr char kBannerTitle[] = "dovetel 0.06pre by the dovetel developers";
constexpr char kVersion[] = "dovetel 0.06pre";
constexpr char kBannerWhere[] =
    "        available with its source code and manual page from the dovetel project";

// Apart from the regular-file type, only the owner's read, write and execute
// bits may be set on the configuration file.
constexpr mode_t kAllowedConfigMode = S_IFREG | S_IRWXU;  // 0100700

void print_usage(Console& console, const char* info);

std::string invalid_number(std::string_view name, std::string_view value) {
  return "Invalid number for " + std::string(name) + ": " + std::string(value);
}

std::string invalid_quiet_period(std::string_view name, std::string_view value) {
  return "Invalid quiet period for " + std::string(name) + ": " + std::string(value) +
         " (seconds from 0 to 120, at most three decimals)";
}

std::string invalid_timeout(std::string_view name, std::string_view value) {
  return "Invalid time-out for " + std::string(name) + ": " + std::string(value) +
         " (seconds, more than 0 and at most 86400, at most three decimals)";
}

std::string invalid_charset(std::string_view name, std::string_view value) {
  return "Invalid value for " + std::string(name) + ": " + std::string(value) + " (" +
         kCharsetNames + ")";
}

std::string invalid_host(std::string_view name, std::string_view value, std::string_view rule) {
  return "Invalid value for " + std::string(name) + ": " + std::string(value) + " (" +
         std::string(rule) + ")";
}

std::string invalid_keep_alive(std::string_view name, std::string_view value) {
  return "Invalid keep-alive for " + std::string(name) + ": " + std::string(value) +
         " (seconds from " + seconds_text(kMinKeepAlive) + " to " + seconds_text(kMaxKeepAlive) +
         ", at most three decimals)";
}

std::string invalid_value(std::string_view name, std::string_view value, std::string_view rule) {
  return "Invalid value for " + std::string(name) + ": " + std::string(value) + " (" +
         std::string(rule) + ")";
}

std::optional<std::string> set_password(SenderSettings& into, std::string_view value) {
  if (value.size() > kMaxPassword) {
    return "The password must not be longer than " + std::to_string(kMaxPassword) + " characters";
  }
  into.password.fill('\0');
  value.copy(into.password.data(), value.size());
  return std::nullopt;
}

// Of the password settings (-p, password=, --password-file, password_file=)
// the last one applied wins: a password given outright drops the file named
// before it, and a file named drops the password given before it; the file
// is read once every setting is applied.
std::optional<std::string> give_password(SenderSettings& into, std::string_view value) {
  if (auto refused = set_password(into, value)) return refused;
  into.password_file.reset();
  return std::nullopt;
}

void name_password_file(SenderSettings& into, std::string_view path) {
  into.password.fill('\0');
  into.password_file = std::string(path);
}

// yes or no, as confirm=, listen=, follow= and json= take them.
std::optional<std::string> set_yes_no(bool& into, std::string_view key, std::string_view value) {
  if (value == "yes") {
    into = true;
  } else if (value == "no") {
    into = false;
  } else {
    return invalid_value(key, value, "yes or no");
  }
  return std::nullopt;
}

constexpr std::int32_t kMaxUin = std::numeric_limits<std::int32_t>::max();

// A UIN as --from, --to and their keys take it: decimal digits alone, no
// sign and no blank, 1 to kMaxUin.
std::optional<std::int32_t> parse_listed_uin(std::string_view text) {
  if (text.empty()) return std::nullopt;
  long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > kMaxUin) return std::nullopt;
  }
  if (value < 1) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

constexpr char kUinRule[] = "a UIN from 1 to 2147483647";

// "UIN[,UIN...]": at most kMaxFromSenders UINs, separated by single commas,
// no blanks. The senders, or the reason the list is refused.
struct SenderList {
  std::vector<std::int32_t> uins;
  std::optional<std::string> refused;
};
SenderList parse_sender_list(std::string_view name, std::string_view text) {
  SenderList list;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    if (list.uins.size() == kMaxFromSenders) {
      // Not echoed: the list may be as long as the configuration file.
      list.refused = "Invalid value for " + std::string(name) + ": more than " +
                     std::to_string(kMaxFromSenders) + " UINs";
      return list;
    }
    const auto uin = parse_listed_uin(text.substr(start, comma - start));
    if (!uin) {
      list.refused = invalid_value(
          name, text, "UINs from 1 to 2147483647, separated by commas, without blanks");
      return list;
    }
    list.uins.push_back(*uin);
    if (comma == text.size()) return list;
    start = comma + 1;
  }
}

std::optional<std::string> set_senders(SenderSettings& into, std::string_view name,
                                       std::string_view value) {
  SenderList list = parse_sender_list(name, value);
  if (list.refused) return list.refused;
  into.from = std::move(list.uins);
  return std::nullopt;
}

std::optional<std::string> set_recipient(SenderSettings& into, std::string_view name,
                                         std::string_view value) {
  const auto uin = parse_listed_uin(value);
  if (!uin) return invalid_value(name, value, kUinRule);
  into.to = *uin;
  return std::nullopt;
}

// Attempts to reconnect in a row: digits alone, 0 to kMaxRetryConnect.
std::optional<std::string> set_retry_connect(SenderSettings& into, std::string_view name,
                                             std::string_view value) {
  long long attempts = 0;
  bool valid = !value.empty();
  for (const char c : value) {
    valid = valid && c >= '0' && c <= '9';
    if (!valid) break;
    attempts = attempts * 10 + (c - '0');
    if (attempts > kMaxRetryConnect) valid = false;
  }
  if (!valid) {
    return invalid_value(name, value, "attempts from 0 to " + std::to_string(kMaxRetryConnect));
  }
  into.retry_connect = static_cast<int>(attempts);
  return std::nullopt;
}

std::optional<std::string> set_keep_alive(SenderSettings& into, std::string_view name,
                                          std::string_view value) {
  const auto interval = parse_keep_alive(value);
  if (!interval) return invalid_keep_alive(name, value);
  into.keep_alive = *interval;
  return std::nullopt;
}

bool same_key(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i] >= 'A' && key[i] <= 'Z' ? static_cast<char>(key[i] - 'A' + 'a') : key[i];
    if (c != name[i]) return false;
  }
  return true;
}

// Refuses a file that another user owns or that anybody else may use (the
// configuration file, the password file): the reason, for the usage text;
// `mode_refused` when others may use it. The checks look at the opened file
// itself, so the file checked is the file read.
std::optional<std::string> check_private_file(std::FILE* file, const std::string& path,
                                              const std::string& mode_refused, Console& console) {
  struct stat info {};
  if (fstat(fileno(file), &info) != 0) {
    console.error("Cannot determine owner and access right via stat.");
    console.error("Please check file options manually.");
    return std::nullopt;
  }
  if (info.st_uid != getuid()) return "The file " + path + " is not owned by you - sorry.";
  if ((info.st_mode & ~kAllowedConfigMode) != 0) return mode_refused;
  return std::nullopt;
}

constexpr char kConfigModeRefused[] = "The config file must have the access rights 700.";

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using SettingsFile = std::unique_ptr<std::FILE, FileCloser>;

// Opens a settings file for reading; null with errno set when it cannot be
// opened. A FIFO opens at once instead of waiting for a writer, and is then
// refused as no regular file; reading a regular file never waits anyway.
SettingsFile open_settings_file(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return nullptr;
  std::FILE* file = fdopen(fd, "r");
  if (file == nullptr) {
    const int error = errno;
    close(fd);
    errno = error;
  }
  return SettingsFile(file);
}

// Reads ~/.dovetelrc, or the file --config names (`named`), into `into`; an
// exit status when the run ends here. A missing ~/.dovetelrc is no error; a
// named file that cannot be opened is.
std::optional<int> load_config_file(SenderSettings& into, const std::string& home,
                                    const std::optional<std::string>& named, Console& console) {
  std::string path;
  if (named) {
    path = *named;
  } else if (home.empty()) {
    console.error("No home directory found, so no config file");
    console.error("Try to find UID/password at command line");
    return std::nullopt;
  } else {
    path = home + (home.back() == '/' ? "" : "/") + config_name;
  }
  const SettingsFile file = open_settings_file(path);
  if (!file && named) {
    const int error = errno;
    console.error("Cannot open config file %s [%d:%s]", path.c_str(), error, std::strerror(error));
    return kExitFailure;
  }
  if (!file) {
    console.error("No config file %s", path.c_str());
    console.error("Try to find UID/password at command line");
    return std::nullopt;
  }
  if (auto refused = check_private_file(file.get(), path, kConfigModeRefused, console)) {
    print_usage(console, refused->c_str());
    return kExitFailure;
  }
  // json=yes keeps its own "Loading config" line off standard output.
  SenderSettings applied = into;
  const auto refused = apply_config_tokens(file.get(), applied);
  if (!refused && applied.json) console.set_json(true);
  console.line("Loading config from %s", path.c_str());
  if (refused) {
    print_usage(console, refused->c_str());
    return kExitFailure;
  }
  into = std::move(applied);
  if (std::ferror(file.get())) {
    const int error = errno;
    console.error("Cannot read config file %s [%d:%s]", path.c_str(), error, std::strerror(error));
    return kExitFailure;
  }
  return std::nullopt;
}

// Why a settings file was refused: the reason the usage text gives, or
// the text of an error line.
struct FileRefusal {
  std::string text;
  bool usage = false;
};

std::optional<FileRefusal> take_password_file(SenderSettings& into, Console& console) {
  const std::string path = *into.password_file;
  const SettingsFile file = open_settings_file(path);
  if (!file) {
    const int error = errno;
    return FileRefusal{"Cannot open password file " + path + " [" + std::to_string(error) + ":" +
                           std::strerror(error) + "]",
                       false};
  }
  if (auto refused = check_private_file(
          file.get(), path, "The password file " + path + " must have the access rights 700.",
          console)) {
    return FileRefusal{*refused, true};
  }
  // Enough to tell a password that fits from one that does not, whatever
  // follows: kMaxPassword characters and a carriage return.
  constexpr std::size_t kMostRead = kMaxPassword + 1;
  std::string line;
  line.reserve(kMostRead + 1);
  bool ended = false;
  for (;;) {
    const int c = std::getc(file.get());
    if (c == EOF) break;
    if (c == '\n') {
      ended = true;
      break;
    }
    line.push_back(static_cast<char>(c));
    if (line.size() > kMostRead) break;  // too long in any case
  }
  if (std::ferror(file.get())) {
    const int error = errno;
    std::fill(line.begin(), line.end(), '\0');
    return FileRefusal{"Cannot read password file " + path + " [" + std::to_string(error) + ":" +
                           std::strerror(error) + "]",
                       false};
  }
  if (ended && !line.empty() && line.back() == '\r') line.pop_back();
  std::optional<std::string> refused;
  if (line.find('\0') != std::string::npos) {
    refused = "The password in " + path + " holds a zero byte";
  } else {
    refused = set_password(into, line);
  }
  std::fill(line.begin(), line.end(), '\0');
  if (refused) return FileRefusal{*refused, true};
  return std::nullopt;
}

// Reads the password from the first line of the password file: without its
// line feed and a carriage return right before it. The file must pass the
// configuration file's checks; a password longer than kMaxPassword is
// refused as -p refuses it. An exit status when the run ends here. The
// password itself is never shown.
std::optional<int> read_password_file(SenderSettings& into, Console& console) {
  const auto refused = take_password_file(into, console);
  if (!refused) return std::nullopt;
  if (refused->usage) {
    print_usage(console, refused->text.c_str());
  } else {
    console.error("%s", refused->text.c_str());
  }
  return kExitFailure;
}

}  // namespace

namespace {

// Seconds with at most three decimals, from 0 to `most`.
std::optional<std::chrono::milliseconds> parse_seconds(std::string_view text,
                                                       std::chrono::milliseconds most) {
  std::size_t i = 0;
  long long milliseconds = 0;
  const std::size_t integer_start = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    milliseconds = milliseconds * 10 + (text[i] - '0');
    if (milliseconds > most.count()) return std::nullopt;  // seconds already too many
    ++i;
  }
  const bool has_integer = i > integer_start;
  milliseconds *= 1000;
  bool has_fraction = false;
  if (i < text.size() && text[i] == '.') {
    ++i;
    long long scale = 100;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (scale == 0) return std::nullopt;  // finer than a millisecond
      milliseconds += (text[i] - '0') * scale;
      scale /= 10;
      has_fraction = true;
      ++i;
    }
  }
  if (i != text.size() || (!has_integer && !has_fraction)) return std::nullopt;
  if (milliseconds > most.count()) return std::nullopt;
  return std::chrono::milliseconds(milliseconds);
}

}  // namespace

std::optional<QuietPeriod> parse_quiet_period(std::string_view text) {
  return parse_seconds(text, kMaxQuietPeriod);
}

std::optional<RunTimeout> parse_run_timeout(std::string_view text) {
  const auto timeout = parse_seconds(text, kMaxRunTimeout);
  if (!timeout || *timeout <= RunTimeout::zero()) return std::nullopt;
  return timeout;
}

std::optional<KeepAlive> parse_keep_alive(std::string_view text) {
  const auto interval = parse_seconds(text, kMaxKeepAlive);
  if (!interval || *interval < kMinKeepAlive) return std::nullopt;
  return interval;
}

std::string seconds_text(std::chrono::milliseconds duration) {
  const long long ms = duration.count();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03lld", ms % 1000);
    std::string decimals(fraction);
    while (decimals.back() == '0') decimals.pop_back();
    text += decimals;
  }
  return text;
}

namespace {

// A port of one to five digits, kMinPort to kMaxPort; no sign, no blank.
constexpr std::size_t kMaxPortDigits = 5;

std::optional<int> parse_port(std::string_view digits) {
  if (digits.empty() || digits.size() > kMaxPortDigits) return std::nullopt;
  int port = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < kMinPort || port > kMaxPort) return std::nullopt;
  return port;
}

// The longest text of an IPv6 address, "ffff:ffff:ffff:ffff:ffff:ffff:
// 255.255.255.255"; anything longer is none.
constexpr std::size_t kMaxIpv6Text = INET6_ADDRSTRLEN - 1;

// An IPv6 address as inet_pton reads it: "::1", "2001:db8::7",
// "::ffff:192.0.2.1"; no zone, no brackets. A zero byte (which the
// configuration file can hold) would end the text early: none is taken.
bool is_ipv6_address(std::string_view text) {
  if (text.empty() || text.size() > kMaxIpv6Text) return false;
  if (text.find('\0') != std::string_view::npos) return false;
  in6_addr address{};
  return inet_pton(AF_INET6, std::string(text).c_str(), &address) == 1;
}

bool opens_bracket(std::string_view text) { return !text.empty() && text.front() == '['; }

// Text that opens a bracket: what lies between it and the first "]", and
// what follows that. Nothing when no "]" closes it.
struct Bracketed {
  std::string_view inside;
  std::string_view after;
};
std::optional<Bracketed> split_bracket(std::string_view text) {
  const std::size_t close = text.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return Bracketed{text.substr(1, close - 1), text.substr(close + 1)};
}

constexpr char kUnclosedBracket[] = "the ] that closes the IPv6 address is missing";

}  // namespace

std::optional<ServerAddress> parse_server_address(std::string_view text) {
  ServerAddress address;
  if (opens_bracket(text)) {
    // "[v6]" or "[v6]:port".
    const auto bracketed = split_bracket(text);
    if (!bracketed || !is_ipv6_address(bracketed->inside)) return std::nullopt;
    address.host = std::string(bracketed->inside);
    if (bracketed->after.empty()) return address;
    if (bracketed->after.front() != ':') return std::nullopt;
    address.port = parse_port(bracketed->after.substr(1));
    if (!address.port) return std::nullopt;
    return address;
  }
  const std::size_t colon = text.rfind(':');
  // A host with more than one colon (an IPv6 address) has no port here.
  if (colon == std::string_view::npos || text.find(':') != colon) {
    address.host = std::string(text);
  } else {
    address.host = std::string(text.substr(0, colon));
    address.port = parse_port(text.substr(colon + 1));
    if (!address.port) return std::nullopt;
  }
  if (address.host.empty()) return std::nullopt;
  return address;
}

std::string_view server_address_rule(std::string_view text) {
  if (!opens_bracket(text)) return "host, or host:port with a port from 1 to 65535";
  if (!split_bracket(text)) return kUnclosedBracket;
  return "[IPv6 address], or [IPv6 address]:port with a port from 1 to 65535";
}

std::string server_text(std::string_view host, int port) {
  // Only an IPv6 address holds a colon; one already in brackets (a default
  // host written so) keeps its own.
  const bool bracket = host.find(':') != std::string_view::npos && !opens_bracket(host);
  std::string text;
  if (bracket) text += '[';
  text += host;
  if (bracket) text += ']';
  return text + ":" + std::to_string(port);
}

std::optional<std::string> apply_config_tokens(std::FILE* file, SenderSettings& into) {
  // Tokens are separated by white space and may be of any length.
  std::string token;
  for (;;) {
    const int c = std::getc(file);
    if (c == EOF || is_space(static_cast<char>(c))) {
      if (!token.empty()) {
        if (auto refused = apply_config_token(into, token)) return refused;
        token.clear();
      }
      if (c == EOF) return std::nullopt;
    } else {
      token.push_back(static_cast<char>(c));
    }
  }
}

std::optional<std::string> apply_config_token(SenderSettings& into, std::string_view token) {
  const std::size_t equals = token.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  const std::string_view key = token.substr(0, equals);
  const std::string_view value = token.substr(equals + 1);
  if (same_key(key, "uid")) {
    const auto uin = parse_atoi(value);
    if (!uin) return invalid_number(key, value);
    into.own_uin = *uin;
  } else if (same_key(key, "password")) {
    return give_password(into, value);
  } else if (same_key(key, "password_file")) {
    if (value.empty()) return "Invalid value for " + std::string(key) + ": a file name is needed";
    name_password_file(into, value);
  } else if (same_key(key, "url")) {
    into.url = std::string(value);
    into.url_enabled = 1;
  } else if (same_key(key, "messages")) {
    into.message_file = std::string(value);
  } else if (same_key(key, "icqhost")) {
    std::string host(value);
    // "[v6]": the address without its brackets, the port from icqport.
    if (opens_bracket(value)) {
      const auto bracketed = split_bracket(value);
      if (!bracketed) return invalid_host(key, value, kUnclosedBracket);
      if (!bracketed->after.empty() || !is_ipv6_address(bracketed->inside)) {
        return invalid_host(key, value,
                            "brackets hold an IPv6 address alone; the port goes in icqport");
      }
      host = std::string(bracketed->inside);
    }
    into.server_host = std::move(host);
    into.server_named = true;
  } else if (same_key(key, "icqport")) {
    const auto port = parse_atoi(value);
    if (!port || *port < kMinPort || *port > kMaxPort) return invalid_number(key, value);
    into.server_port = *port;
  } else if (same_key(key, "confirm")) {
    return set_yes_no(into.confirm, key, value);
  } else if (same_key(key, "listen")) {
    return set_yes_no(into.listen, key, value);
  } else if (same_key(key, "follow")) {
    return set_yes_no(into.follow, key, value);
  } else if (same_key(key, "json")) {
    return set_yes_no(into.json, key, value);
  } else if (same_key(key, "from")) {
    return set_senders(into, key, value);
  } else if (same_key(key, "to")) {
    return set_recipient(into, key, value);
  } else if (same_key(key, "retry_connect")) {
    return set_retry_connect(into, key, value);
  } else if (same_key(key, "keep_alive")) {
    return set_keep_alive(into, key, value);
  } else if (same_key(key, "wait")) {
    const auto period = parse_quiet_period(value);
    if (!period) return invalid_quiet_period(key, value);
    into.quiet_period = *period;
  } else if (same_key(key, "inbox")) {
    if (value.empty()) return "Invalid value for " + std::string(key) + ": a file name is needed";
    into.inbox_file = std::string(value);
  } else if (same_key(key, "charset")) {
    const auto charset = parse_charset(value);
    if (!charset) return invalid_charset(key, value);
    into.charset = *charset;
    into.charset_named = true;
  } else if (same_key(key, "timeout")) {
    const auto timeout = parse_run_timeout(value);
    if (!timeout) return invalid_timeout(key, value);
    into.timeout = *timeout;
  }
  return std::nullopt;
}

void print_banner(Console& console) {
  console.line("%s\n", kBannerTitle);
  console.line("%s\n", kBannerWhere);
}

namespace {

void print_usage(Console& console, const char* info) {
  // With --json standard output holds events alone: the reason goes to
  // standard error.
  if (console.json()) {
    if (info != nullptr) console.error("%s", info);
    return;
  }
  console.line("%s", kBannerTitle);
  console.line("%s\n", kBannerWhere);
  if (info != nullptr) console.line("Info: %s\n", info);
  console.line(
      "usage: dovetel [-h] [-n] [-l d] [-i<uin>] [-p<password>] [-u <url>] [-f <msgfile> | - "
      "]\n");
  console.line("  -h            prints this help page");
  console.line("  -f msgfile    file containing messages or stdin");
  console.line("  -i uin        icq login number");
  console.line("  -p password   password for login");
  console.line("  -u url        optional global url to be transmitted");
  console.line("  -n            turns url sending off. Only useful to override dovetelrc!");
  console.line("  -q            be quiet and dont produce any output");
  console.line("  -l d          define the log level of icq lib ( 0 <= d <= 4) - 0 means off\n");
  console.line("All options override default settings stored in ~/%s", config_name);
}

// The options beyond the short ones above, shown by --help.
void print_more_options(Console& console) {
  console.line("\nMore options:");
  console.line("  -c            confirmed mode: each message goes out until the server");
  console.line("                confirms it; exit status 0 all confirmed, 2 some not");
  console.line("  -w seconds    quiet period: the length of each wait for the server's");
  console.line("                traffic (default 5), or an extra wait before logging out");
  console.line("                in confirmed mode (default 0); 0 to 120, decimals allowed");
  console.line("  -s host[:port]");
  console.line("                the server; overrides icqhost and icqport");
  console.line("  --unconfirmed file");
  console.line("                confirmed mode: writes every entry not confirmed to file");
  console.line("  --inbox file  appends every message that arrives to file");
  console.line("  --charset name");
  console.line("                how message files are written and received messages");
  console.line("                shown: koi8-r (default), utf-8, none, or locale");
  console.line("  --timeout seconds");
  console.line("                bounds the whole run, from the connection on (default:");
  console.line("                none; in confirmed mode 60 and 1 more per message)");
  console.line("\nStaying online:");
  console.line("  --listen      stays online after the message file and shows the messages");
  console.line("                that arrive, until a signal; the message file is optional");
  console.line("  --from uin[,uin...]");
  console.line("                with --listen: shows only these senders; the others are");
  console.line("                declined and wait on the server");
  console.line("  --follow      reads the message file as a stream, sending each entry as");
  console.line("                soon as it is complete: -f file follows a file as it");
  console.line("                grows, -f - reads standard input to its end");
  console.line("  -t, --to uin  with --follow: every line is one message to uin");
  console.line("  --retry-connect n");
  console.line("                with --listen or --follow: ends the run after n attempts");
  console.line("                in a row to reconnect (default: no end; 0 to %d)",
               kMaxRetryConnect);
  console.line("  --keep-alive seconds");
  console.line("                with --listen or --follow: the keep-alive interval");
  console.line("                (default %s; %s to %s, decimals allowed)",
               seconds_text(kDefaultKeepAlive).c_str(), seconds_text(kMinKeepAlive).c_str(),
               seconds_text(kMaxKeepAlive).c_str());
  console.line("  --json        prints JSON Lines on stdout in place of the progress lines");
  console.line("  --config file");
  console.line("                reads file instead of ~/%s", config_name);
  console.line("  --password-file file");
  console.line("                reads the password from the first line of file, which");
  console.line("                must be yours and private to you, as ~/%s", config_name);
  console.line("  Example: tail -f log | dovetel --follow -t 100001 -f -\n");
  console.line("  --help        prints this help page and exits with status 0");
  console.line("  --version     prints the version and exits with status 0");
}

// The long options' codes lie above every character. --to has a short form,
// -t, but a code of its own, so that a refusal names the option as written.
enum LongOption : int {
  kHelp = 256,
  kVersionOption,
  kUnconfirmed,
  kInbox,
  kCharset,
  kTimeout,
  kListen,
  kFrom,
  kFollow,
  kTo,
  kRetryConnect,
  kJson,
  kKeepAlive,
  kConfig,
  kPasswordFile,
};

constexpr option kLongOptions[] = {
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersionOption},
    {"unconfirmed", required_argument, nullptr, kUnconfirmed},
    {"inbox", required_argument, nullptr, kInbox},
    {"charset", required_argument, nullptr, kCharset},
    {"timeout", required_argument, nullptr, kTimeout},
    {"listen", no_argument, nullptr, kListen},
    {"from", required_argument, nullptr, kFrom},
    {"follow", no_argument, nullptr, kFollow},
    {"to", required_argument, nullptr, kTo},
    {"retry-connect", required_argument, nullptr, kRetryConnect},
    {"json", no_argument, nullptr, kJson},
    {"keep-alive", required_argument, nullptr, kKeepAlive},
    {"config", required_argument, nullptr, kConfig},
    {"password-file", required_argument, nullptr, kPasswordFile},
    // "--t" and "--c" abbreviated --timeout and --charset alone before --to
    // and --config came: they keep their meaning.
    {"t", required_argument, nullptr, kTimeout},
    {"c", required_argument, nullptr, kCharset},
    {nullptr, 0, nullptr, 0},
};

CommandLineEnd usage_end(std::string info) {
  return CommandLineEnd{CommandLineEnd::Kind::usage, std::move(info)};
}

// Prints what ends the run and gives its exit status.
int end_command_line(const CommandLineEnd& end, Console& console) {
  switch (end.kind) {
    case CommandLineEnd::Kind::help:
      print_usage(console, nullptr);
      print_more_options(console);
      return kExitSuccess;
    case CommandLineEnd::Kind::version:
      console.line("%s", kVersion);
      return kExitSuccess;
    case CommandLineEnd::Kind::usage:
      break;
  }
  print_usage(console, end.info.empty() ? nullptr : end.info.c_str());
  return kExitFailure;
}

// Parses the command line; the options before the one that ended it are
// applied, and a -q among them makes the console quiet.
std::optional<CommandLineEnd> apply_command_line(SenderSettings& into, int argc, char** argv,
                                                 Console& console) {
  auto end = parse_command_line(into, argc, argv);
  if (into.quiet) console.set_quiet(true);
  return end;
}

}  // namespace

std::optional<CommandLineEnd> parse_command_line(SenderSettings& into, int argc, char** argv) {
  // Parsing starts afresh each time, however often it is called.
  optind = 0;
  // "+": options end at the first argument that is not one.
  int option;
  while ((option = getopt_long(argc, argv, "+hl:qi:u:p:f:ncw:s:t:", kLongOptions, nullptr)) != -1) {
    switch (option) {
      case 'h':
        return usage_end("");
      case kHelp:
        return CommandLineEnd{CommandLineEnd::Kind::help, {}};
      case kVersionOption:
        return CommandLineEnd{CommandLineEnd::Kind::version, {}};
      case 'l': {
        const auto level = parse_atoi(optarg);
        if (!level) return usage_end(invalid_number("-l", optarg));
        // One byte: the value is taken modulo 256.
        into.log_level = static_cast<std::uint8_t>(*level);
        break;
      }
      case 'q':
        into.quiet = 1;
        break;
      case 'i': {
        const auto uin = parse_atoi(optarg);
        if (!uin) return usage_end(invalid_number("-i", optarg));
        into.own_uin = *uin;
        break;
      }
      case 'u':
        into.url = optarg;
        into.url_enabled = 1;
        break;
      case 'p':
        if (auto refused = give_password(into, optarg)) return usage_end(*refused);
        break;
      case 'f':
        into.message_file = optarg;
        break;
      case 'n':
        into.url_enabled = 0;
        break;
      case 'c':
        into.confirm = true;
        break;
      case 'w': {
        const auto period = parse_quiet_period(optarg);
        if (!period) return usage_end(invalid_quiet_period("-w", optarg));
        into.quiet_period = *period;
        break;
      }
      case 's': {
        const auto address = parse_server_address(optarg);
        if (!address) {
          return usage_end("Invalid server for -s: " + std::string(optarg) + " (" +
                           std::string(server_address_rule(optarg)) + ")");
        }
        into.server_host = address->host;
        into.server_named = true;
        if (address->port) into.server_port = *address->port;
        break;
      }
      case kUnconfirmed:
        if (*optarg == '\0') return usage_end("--unconfirmed needs a file name");
        into.unconfirmed_file = optarg;
        break;
      case kInbox:
        if (*optarg == '\0') return usage_end("--inbox needs a file name");
        into.inbox_file = optarg;
        break;
      case kCharset: {
        const auto charset = parse_charset(optarg);
        if (!charset) return usage_end(invalid_charset("--charset", optarg));
        into.charset = *charset;
        into.charset_named = true;
        break;
      }
      case kTimeout: {
        const auto timeout = parse_run_timeout(optarg);
        if (!timeout) return usage_end(invalid_timeout("--timeout", optarg));
        into.timeout = *timeout;
        break;
      }
      case kListen:
        into.listen = true;
        break;
      case kFrom:
        if (auto refused = set_senders(into, "--from", optarg)) return usage_end(*refused);
        break;
      case kFollow:
        into.follow = true;
        break;
      case 't':
      case kTo:
        if (auto refused = set_recipient(into, option == 't' ? "-t" : "--to", optarg)) {
          return usage_end(*refused);
        }
        break;
      case kRetryConnect:
        if (auto refused = set_retry_connect(into, "--retry-connect", optarg)) {
          return usage_end(*refused);
        }
        break;
      case kJson:
        into.json = true;
        break;
      case kKeepAlive:
        if (auto refused = set_keep_alive(into, "--keep-alive", optarg)) {
          return usage_end(*refused);
        }
        break;
      case kConfig:
        if (*optarg == '\0') return usage_end("--config needs a file name");
        into.config_file = optarg;
        break;
      case kPasswordFile:
        if (*optarg == '\0') return usage_end("--password-file needs a file name");
        name_password_file(into, optarg);
        break;
      default:
        return usage_end("Wrong parameters");
    }
  }
  return std::nullopt;
}

std::string home_directory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return home;
  const passwd* entry = getpwuid(getuid());
  if (entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
  return {};
}

LoadedSettings load_settings(int argc, char** argv, const std::string& home, Console& console) {
  // --help and --version first, without the configuration file. getopt
  // reports an unknown option itself: only the second pass may. The first
  // pass also tells which configuration file to read (--config).
  std::optional<std::string> named_config;
  {
    SenderSettings scratch;
    const int report = opterr;
    opterr = 0;
    const auto end = parse_command_line(scratch, argc, argv);
    opterr = report;
    if (end && end->kind != CommandLineEnd::Kind::usage) {
      if (scratch.quiet) console.set_quiet(true);
      return {std::nullopt, end_command_line(*end, console)};
    }
    named_config = std::move(scratch.config_file);
    // --json: standard output holds JSON Lines alone from the start.
    if (scratch.json) console.set_json(true);
  }
  SenderSettings into;
  if (const auto status = load_config_file(into, home, named_config, console)) {
    return {std::nullopt, *status};
  }
  if (const auto end = apply_command_line(into, argc, argv, console)) {
    return {std::nullopt, end_command_line(*end, console)};
  }
  // An empty name is no message file.
  if (into.message_file && into.message_file->empty()) into.message_file.reset();
  // Every setting is applied: the last password setting decides whether
  // the password comes from a file.
  if (into.password_file) {
    if (const auto status = read_password_file(into, console)) return {std::nullopt, *status};
  }
  const char* refused = nullptr;
  if (into.own_uin <= 0) {
    refused = "no UIN supplied via the -i parameter";
  } else if (into.password[0] == '\0') {
    refused = "no password supplied";
  } else if (!into.message_file && !into.listen && !into.follow) {
    // --follow without a file has a line of its own below.
    refused = "no message file supplied";
  } else if (into.unconfirmed_file && !into.confirm && !into.follow) {
    // Only a confirmed run knows which messages were not confirmed; --follow
    // confirms each message as -c does.
    refused = "--unconfirmed needs confirmed mode (-c, or confirm=yes in ~/.dovetelrc)";
  } else if (!into.from.empty() && !into.listen) {
    refused = "--from needs --listen";
  } else if (into.follow && !into.message_file) {
    refused = "--follow needs a message file: -f FILE, or -f - for standard input";
  } else if (into.to && !into.follow) {
    refused = "--to needs --follow";
  } else if (into.retry_connect && !into.online()) {
    refused = "--retry-connect needs --listen or --follow";
  } else if (into.keep_alive && !into.online()) {
    refused = "--keep-alive needs --listen or --follow";
  }
  if (refused != nullptr) {
    print_usage(console, refused);
    return {std::nullopt, kExitFailure};
  }
  return {std::move(into), kExitSuccess};
}

std::optional<std::string> read_account_file(const std::string& path, SenderSettings& into,
                                             Console& console) {
  const SettingsFile file = open_settings_file(path);
  if (!file) {
    const int error = errno;
    return "Cannot open " + path + " [" + std::to_string(error) + ":" + std::strerror(error) + "]";
  }
  if (auto refused = check_private_file(file.get(), path,
                                        "The file " + path + " must have the access rights 700.",
                                        console)) {
    return refused;
  }
  if (auto refused = apply_config_tokens(file.get(), into)) return path + ": " + *refused;
  if (std::ferror(file.get())) {
    const int error = errno;
    return "Cannot read " + path + " [" + std::to_string(error) + ":" + std::strerror(error) + "]";
  }
  if (into.password_file) {
    if (auto refused = take_password_file(into, console)) return refused->text;
  }
  return std::nullopt;
}

bool require_server(const SenderSettings& settings, Console& console) {
  if (settings.server_named || !settings.server_host.empty()) return true;
  console.error("No server is set: name one with icqhost=HOST (and icqport=PORT) in ~/%s, or "
                "with -s HOST[:PORT]",
                config_name);
  return false;
}

}  // namespace dovetel::front
