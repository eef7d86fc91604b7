// Accounts for bench/many-sessions: fills an empty state directory of
// dovetel-server with one account made by the server's add-account (which
// creates the database) and COUNT more, UINs FIRST .. FIRST + COUNT - 1,
// written straight into its accounts table with an MD5-crypt hash of the
// password (load_accounts.hpp), so that neither making them nor their
// logins costs a yescrypt check each. Prints nothing but failures.
//
//   many-sessions-accounts --server PATH --state DIR --first-uin FIRST --count COUNT
//                          --password-file FILE
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "load_accounts.hpp"

namespace {

// The accounts table is filled in one transaction; a million rows is far
// beyond what one many-sessions process runs.
constexpr unsigned long kMaxCount = 1000000;

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr,
               "many-sessions-accounts: %s\n"
               "usage: many-sessions-accounts --server PATH --state DIR --first-uin FIRST "
               "--count COUNT --password-file FILE\n",
               why.c_str());
  std::exit(2);
}

unsigned long number(std::string_view option, const char* text, unsigned long min,
                     unsigned long max) {
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || value < min || value > max) {
    usage(std::string(option) + " takes a number from " + std::to_string(min) + " to " +
          std::to_string(max));
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  std::string server;
  std::string state;
  std::string password_file;
  unsigned long first = 0;
  unsigned long count = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (i + 1 >= argc) usage(std::string(option) + " takes a value");
    const char* value = argv[++i];
    if (option == "--server") {
      server = value;
    } else if (option == "--state") {
      state = value;
    } else if (option == "--password-file") {
      password_file = value;
    } else if (option == "--first-uin") {
      first = number(option, value, 1, 0xFFFFFFFF);
    } else if (option == "--count") {
      count = number(option, value, 0, kMaxCount);
    } else {
      usage("unknown option " + std::string(option));
    }
  }
  if (server.empty() || state.empty() || password_file.empty() || first == 0) {
    usage("--server, --state, --first-uin and --password-file are required");
  }
  if (count > 0 && 0xFFFFFFFFul - first < count - 1) usage("the UINs run past the last one");
  std::ifstream in(password_file);
  std::string password;
  if (!in || !std::getline(in, password) || password.empty()) {
    usage("no password on the first line of " + password_file);
  }
  dovetel::bench::AccountPlan plan;
  plan.first_cheap = static_cast<dovetel::bench::Uin>(first);
  plan.cheap_accounts = count;
  try {
    // The server's own account takes 100000: a range that meets it fails
    // on the table's key, whole.
    dovetel::bench::prepare_accounts(server, state, password, plan);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "many-sessions-accounts: %s\n", e.what());
    return 1;
  }
  return 0;
}
