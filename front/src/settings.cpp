#include "settings.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "console.hpp"
#include "dovetel/client.hpp"
#include "numbers.hpp"

namespace dovetel::front {

SenderSettings settings;

namespace {

constexpr char kBannerTitle[] = "dovetel 0.06pre by the dovetel developers";
constexpr char kBannerWhere[] =
    "        available with its source code and manual page from the dovetel project";

// Apart from the regular-file type, only the owner's read, write and execute
// bits may be set on the configuration file.
constexpr mode_t kAllowedConfigMode = S_IFREG | S_IRWXU;  // 0100700

std::string invalid_number(std::string_view name, std::string_view value) {
  return "Invalid number for " + std::string(name) + ": " + std::string(value);
}

std::optional<std::string> set_password(SenderSettings& into, std::string_view value) {
  if (value.size() > kMaxPassword) {
    return "The password must not be longer than " + std::to_string(kMaxPassword) + " characters";
  }
  into.password.fill('\0');
  value.copy(into.password.data(), value.size());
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

// The home directory: HOME, or the password database's entry when HOME is
// unset or empty. Empty when there is none at all.
std::string home_directory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return home;
  const passwd* entry = getpwuid(getuid());
  if (entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
  return {};
}

// Refuses a file that another user owns or that anybody else may use. The
// checks look at the opened file itself, so the file checked is the file
// read.
void check_config_file(std::FILE* file, const std::string& path) {
  struct stat info {};
  if (fstat(fileno(file), &info) != 0) {
    console_error("Cannot determine owner and access right via stat.");
    console_error("Please check file options manually.");
    return;
  }
  if (info.st_uid != getuid()) {
    show_usage(("The file " + path + " is not owned by you - sorry.").c_str());
  }
  if ((info.st_mode & ~kAllowedConfigMode) != 0) {
    show_usage("The config file must have the access rights 700.");
  }
}

void read_config_tokens(std::FILE* file, const std::string& path) {
  if (auto refused = apply_config_tokens(file, settings)) show_usage(refused->c_str());
  if (std::ferror(file)) {
    const int error = errno;
    console_error("Cannot read config file %s [%d:%s]", path.c_str(), error, std::strerror(error));
    end_program(kExitFailure);
  }
}

void load_config_file() {
  const std::string home = home_directory();
  if (home.empty()) {
    console_error("No home directory found, so no config file");
    console_error("Try to find UID/password at command line");
    return;
  }
  const std::string path = home + (home.back() == '/' ? "" : "/") + config_name;
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) {
    console_error("No config file %s", path.c_str());
    console_error("Try to find UID/password at command line");
    return;
  }
  check_config_file(file, path);
  console_line("Loading config from %s", path.c_str());
  read_config_tokens(file, path);
  std::fclose(file);
}

}  // namespace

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
    return set_password(into, value);
  } else if (same_key(key, "url")) {
    into.url = std::string(value);
    into.url_enabled = 1;
  } else if (same_key(key, "messages")) {
    into.message_file = std::string(value);
  } else if (same_key(key, "icqhost")) {
    into.server_host = std::string(value);
  } else if (same_key(key, "icqport")) {
    const auto port = parse_atoi(value);
    if (!port || *port < 1 || *port > 65535) return invalid_number(key, value);
    into.server_port = *port;
  }
  return std::nullopt;
}

void print_banner() {
  console_line("%s\n", kBannerTitle);
  console_line("%s\n", kBannerWhere);
}

void show_usage(const char* info) {
  console_line("%s", kBannerTitle);
  console_line("%s\n", kBannerWhere);
  if (info != nullptr) console_line("Info: %s\n", info);
  console_line(
      "usage: dovetel [-h] [-n] [-l d] [-i<uin>] [-p<password>] [-u <url>] [-f <msgfile> | - "
      "]\n");
  console_line("  -h            prints this help page");
  console_line("  -f msgfile    file containing messages or stdin");
  console_line("  -i uin        icq login number");
  console_line("  -p password   password for login");
  console_line("  -u url        optional global url to be transmitted");
  console_line("  -n            turns url sending off. Only useful to override dovetelrc!");
  console_line("  -q            be quiet and dont produce any output");
  console_line("  -l d          define the log level of icq lib ( 0 <= d <= 4) - 0 means off\n");
  console_line("All options override default settings stored in ~/%s", config_name);
  end_program(kExitFailure);
}

void parse_command_line(int argc, char** argv) {
  // "+": options end at the first argument that is not one.
  int option;
  while ((option = getopt(argc, argv, "+hl:qi:u:p:f:n")) != -1) {
    switch (option) {
      case 'h':
        show_usage(nullptr);
      case 'l': {
        const auto level = parse_atoi(optarg);
        if (!level) show_usage(invalid_number("-l", optarg).c_str());
        // One byte: the value is taken modulo 256.
        session.log_level = static_cast<std::uint8_t>(*level);
        break;
      }
      case 'q':
        settings.quiet = 1;
        break;
      case 'i': {
        const auto uin = parse_atoi(optarg);
        if (!uin) show_usage(invalid_number("-i", optarg).c_str());
        settings.own_uin = *uin;
        break;
      }
      case 'u':
        settings.url = optarg;
        settings.url_enabled = 1;
        break;
      case 'p':
        if (auto refused = set_password(settings, optarg)) show_usage(refused->c_str());
        break;
      case 'f':
        settings.message_file = optarg;
        break;
      case 'n':
        settings.url_enabled = 0;
        break;
      default:
        show_usage("Wrong parameters");
    }
  }
}

void load_settings(int argc, char** argv) {
  load_config_file();
  parse_command_line(argc, argv);
  if (settings.own_uin <= 0) show_usage("no UIN supplied via the -i parameter");
  if (settings.password[0] == '\0') show_usage("no password supplied");
  if (!settings.message_file || settings.message_file->empty()) {
    show_usage("no message file supplied");
  }
}

}  // namespace dovetel::front
