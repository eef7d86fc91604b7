// dovetel-server-load: many clients on loopback against the real
// dovetel-server, one figure per line:
//   a. logins per second of distinct accounts, each client on its own socket
//   b. messages relayed online per second, against a bare forwarding loop
//   c. messages stored for offline users per second
//   d. acknowledgement latency of busy clients, with and without a stream of
//      wrong-password logins
//   e. bytes the server sends to unauthenticated and forged senders against
//      the bytes they send
//   f. the server's resident memory with many sessions logged in
//   g. what a login costs the server, with the login cache off and on
//   h. how long real logins wait while forged wrong-password logins pour
//      in blind from many addresses, with and without busy processors
// Each figure gets a server of its own on a fresh state directory under one
// temporary directory, which is removed at the end. Every account has the
// same random password, which is never printed.
#include <pthread.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "dovetel/protocol.hpp"
#include "load_figures.hpp"
#include "load_server.hpp"
#include "load_socket.hpp"

namespace {

using dovetel::bench::LoadSettings;

const char kUsage[] =
    "usage: dovetel-server-load [--server PATH] [--server-arg ARG]... [--figures abcdefgh]\n"
    "                           [--sessions N] [--login-window N] [--yescrypt-logins N]\n"
    "                           [--pairs N] [--window N] [--messages N] [--rounds N]\n"
    "                           [--stored N] [--text-length N] [--latency-clients N]\n"
    "                           [--latency-rate R] [--attack-rate R] [--phase-seconds S]\n"
    "                           [--backlog N] [--cost-accounts N] [--cold-logins N]\n"
    "                           [--cached-logins N] [--flood-logins N] [--flood-rate R]\n"
    "                           [--flood-sockets N] [--flood-warmup S] [--busy-processes N]\n"
    "\n"
    "Drives dovetel-server (by default the one in this build tree, ../server/dovetel-server)\n"
    "with many clients on loopback and prints one line per figure:\n"
    "  a  logins/s of --sessions distinct accounts (default 10000), at most --login-window\n"
    "     unanswered (32); then --yescrypt-logins accounts with the server's own hash (8)\n"
    "  b  online messages relayed per second by --pairs sender/recipient pairs (2), each\n"
    "     sender with --window unacknowledged (32), --messages a round (20000), against a bare\n"
    "     forwarding loop driven the same way, in turn --rounds times (7); the median of the\n"
    "     rounds' ratios counts\n"
    "  c  --stored messages (10000) for offline accounts, per second acknowledged\n"
    "  d  acknowledgement latency of --latency-clients (20) sending --latency-rate packets/s\n"
    "     (10) each, --phase-seconds (5) without and then with --attack-rate (50)\n"
    "     wrong-password logins/s\n"
    "  e  bytes sent back per byte received for datagrams an attacker would send, with\n"
    "     --backlog (1000) stored messages for the accounts whose login is forged\n"
    "  f  the server's resident memory before and after the logins of a\n"
    "  g  the server's time per login, logins/s and its CPU a login, with --login-cache 0 and\n"
    "     with the default cache: --cost-accounts (4) yescrypt accounts log in again and\n"
    "     again, one at a time --cold-logins (20) / --cached-logins (500) times, then all at\n"
    "     once as many times each (login limits off)\n"
    "  h  --flood-logins (8) real logins in a row, each timed to its login reply, while\n"
    "     --flood-rate (300) wrong-password logins/s for random UINs come blind from\n"
    "     --flood-sockets (256) addresses of 127.0.0.0/8, starting --flood-warmup (2) s\n"
    "     before; server defaults and --login-cache 0; then again beside --busy-processes (2)\n"
    "     processes that spin (0: not again)\n"
    "Texts are --text-length characters (100). --figures picks the figures to run.\n"
    "Each --server-arg is added to the command line of every server started.\n";

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::size_t whole_number(std::string_view option, const char* text) {
  std::size_t value = 0;
  const auto end = text + std::strlen(text);
  const auto [at, error] = std::from_chars(text, end, value);
  if (error != std::errc() || at != end || value == 0) {
    throw UsageError(std::string(option) + " needs a whole number above 0");
  }
  return value;
}

double positive(std::string_view option, const char* text) {
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (*text == '\0' || *end != '\0' || !(value > 0)) {
    throw UsageError(std::string(option) + " needs a number above 0");
  }
  return value;
}

// A random password of letters and digits.
std::string random_password() {
  static constexpr char kCharacters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kCharacters - 2);
  std::string password;
  for (int i = 0; i < 10; ++i) password.push_back(kCharacters[pick(random)]);
  return password;
}

// The kind of filesystem the state directories are on: stored messages are
// committed to it, so it shapes figure c.
std::string filesystem_of(const std::string& path) {
  struct statfs info {};
  if (statfs(path.c_str(), &info) != 0) return "unknown";
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0x01021994:
      return "tmpfs";
    case 0xEF53:
      return "ext2/3/4";
    case 0x58465342:
      return "xfs";
    case 0x9123683E:
      return "btrfs";
    case 0x794C7630:
      return "overlayfs";
    default: {
      char hex[32];
      std::snprintf(hex, sizeof hex, "type 0x%lx", static_cast<unsigned long>(info.f_type));
      return hex;
    }
  }
}

// Ctrl-C, SIGTERM or SIGHUP end the run early: a thread of its own waits
// for them (blocked everywhere else), removes the work directory and ends the
// process; its servers end with it. Called before any other thread starts.
void stop_cleanly_on_signals(const std::string& work) {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  std::thread([stops, work] {
    int signal_number = 0;
    sigwait(&stops, &signal_number);
    std::error_code ignored;
    std::filesystem::remove_all(work, ignored);
    std::fprintf(stderr, "dovetel-server-load: stopped by signal %d\n", signal_number);
    std::_Exit(128 + signal_number);
  }).detach();
}

struct Run {
  LoadSettings settings;
  std::string figures = "abcdefgh";
};

Run parse(int argc, char** argv) {
  Run run;
  LoadSettings& s = run.settings;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--help" || option == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (i + 1 >= argc) throw UsageError(std::string(option) + " needs a value");
    const char* value = argv[++i];
    if (option == "--server") {
      s.server = value;
    } else if (option == "--server-arg") {
      s.server_args.emplace_back(value);
    } else if (option == "--figures") {
      run.figures = value;
    } else if (option == "--sessions") {
      s.sessions = whole_number(option, value);
    } else if (option == "--login-window") {
      s.login_window = whole_number(option, value);
    } else if (option == "--yescrypt-logins") {
      s.yescrypt_logins = whole_number(option, value);
    } else if (option == "--pairs") {
      s.pairs = whole_number(option, value);
    } else if (option == "--window") {
      s.window = whole_number(option, value);
    } else if (option == "--messages") {
      s.messages = whole_number(option, value);
    } else if (option == "--rounds") {
      s.rounds = whole_number(option, value);
    } else if (option == "--stored") {
      s.stored = whole_number(option, value);
    } else if (option == "--text-length") {
      s.text_length = whole_number(option, value);
      if (s.text_length > dovetel::kMaxMessageText) {
        throw UsageError("--text-length is at most " + std::to_string(dovetel::kMaxMessageText));
      }
    } else if (option == "--latency-clients") {
      s.latency_clients = whole_number(option, value);
    } else if (option == "--latency-rate") {
      s.latency_rate = positive(option, value);
    } else if (option == "--attack-rate") {
      s.attack_rate = positive(option, value);
    } else if (option == "--phase-seconds") {
      s.phase_seconds = positive(option, value);
    } else if (option == "--backlog") {
      s.backlog = whole_number(option, value);
    } else if (option == "--cost-accounts") {
      s.cost_accounts = whole_number(option, value);
    } else if (option == "--cold-logins") {
      s.cold_logins = whole_number(option, value);
    } else if (option == "--cached-logins") {
      s.cached_logins = whole_number(option, value);
    } else if (option == "--flood-logins") {
      s.flood_logins = whole_number(option, value);
    } else if (option == "--flood-rate") {
      s.flood_rate = positive(option, value);
    } else if (option == "--flood-sockets") {
      s.flood_sockets = whole_number(option, value);
    } else if (option == "--flood-warmup") {
      s.flood_warmup = positive(option, value);
    } else if (option == "--busy-processes") {
      // 0: no run beside busy processes.
      s.busy_processes = std::string_view(value) == "0" ? 0 : whole_number(option, value);
    } else {
      throw UsageError("unknown option " + std::string(option));
    }
  }
  if (s.latency_clients < 2) throw UsageError("--latency-clients needs at least 2");
  if (s.server.empty()) s.server = dovetel::bench::server_beside_this_program();
  if (access(s.server.c_str(), X_OK) != 0) {
    throw UsageError("no dovetel-server at " + s.server + "; name one with --server PATH");
  }
  return run;
}

}  // namespace

namespace dovetel::bench {

std::string fresh_state_dir(const LoadSettings& settings, const char* name) {
  const std::filesystem::path dir = std::filesystem::path(settings.work_dir) / name;
  std::filesystem::create_directory(dir);
  return dir.string();
}

}  // namespace dovetel::bench

int main(int argc, char** argv) {
  Run run;
  try {
    run = parse(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "dovetel-server-load: %s\n\n%s", e.what(), kUsage);
    return 2;
  }
  LoadSettings& settings = run.settings;
  dovetel::bench::raise_open_file_limit();
  // Output into a closed pipe must not end the run before its servers are
  // stopped and its directory removed.
  std::signal(SIGPIPE, SIG_IGN);
  const char* tmp = std::getenv("TMPDIR");
  std::string work =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/dovetel-server-load-XXXXXX";
  if (mkdtemp(work.data()) == nullptr) {
    std::perror("dovetel-server-load: mkdtemp");
    return 1;
  }
  settings.work_dir = work;
  stop_cleanly_on_signals(work);
  settings.password = random_password();
  do {
    settings.wrong_password = random_password();
  } while (settings.wrong_password == settings.password);

  std::printf("dovetel-server-load: %s, state directories in %s (%s)\n", settings.server.c_str(),
              work.c_str(), filesystem_of(work).c_str());
  std::fflush(stdout);
  struct Figure {
    char letters[3];
    void (*measure)(const LoadSettings&);
  };
  static constexpr Figure kFigures[] = {
      {"af", dovetel::bench::measure_logins_and_memory},
      {"b", dovetel::bench::measure_relay},
      {"c", dovetel::bench::measure_stored},
      {"d", dovetel::bench::measure_latency},
      {"e", dovetel::bench::measure_amplification},
      {"g", dovetel::bench::measure_login_cost},
      {"h", dovetel::bench::measure_logins_under_flood},
  };
  int status = 0;
  for (const Figure& figure : kFigures) {
    if (run.figures.find_first_of(figure.letters) == std::string::npos) continue;
    try {
      figure.measure(settings);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "dovetel-server-load: figure %s failed: %s\n", figure.letters, e.what());
      status = 1;
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(work, ignored);
  return status;
}
