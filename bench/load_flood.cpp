// Figure h: real logins while forged ones pour in. A thread of its own sends
// wrong-password logins for random UINs at a steady rate, each from one of
// many sockets bound to random addresses of 127.0.0.0/8, and never reads
// what comes back (one who forges the source addresses could not). After a
// while of that alone, real logins are made one after the other, each from
// a new socket on 127.0.0.1 (as each run of the program is), as the real
// client makes them: a challenge (command 600) is acknowledged by its
// number, a login the server has not acknowledged is sent again after 1 s.
// Each is timed from sending the login to its login reply.
//
// Two servers in turn: with its default options (one account logs in each
// time, so that all but the first find their password in the login cache),
// and with --login-cache 0 (an account of its own for each login, so that
// each is checked in full and none meets the limit of logins per account).
// Then all of that again while processes that only spin keep every
// processor busy, as a build would. Each line says how busy the processors
// were, whatever else ran on the machine meanwhile.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "load_accounts.hpp"
#include "load_figures.hpp"
#include "load_login.hpp"
#include "load_report.hpp"
#include "load_server.hpp"

namespace dovetel::bench {

namespace {

constexpr auto kGoal = std::chrono::seconds(1);
// The flood's sockets are bound to 127.A.B.C, each of A, B and C from 1 to
// 254, so never to 127.0.0.1, where the real logins come from; the same
// addresses and UINs in every run.
constexpr std::uint32_t kFloodSeed = 20261217;

// Wrong-password logins for random UINs, blind, on a thread of its own.
class BlindFlood {
 public:
  BlindFlood(std::uint16_t server_port, std::size_t sockets, double per_second,
             std::string password)
      : interval_(std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(1.0 / per_second))),
        password_(std::move(password)) {
    std::mt19937 random(kFloodSeed);
    std::uniform_int_distribution<std::uint32_t> octet(1, 254);
    sockets_.reserve(sockets);
    for (std::size_t i = 0; i < sockets; ++i) {
      const std::uint32_t address =
          (127u << 24) | (octet(random) << 16) | (octet(random) << 8) | octet(random);
      sockets_.emplace_back(server_port, 0, 0, address);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~BlindFlood() {
    stop_.store(true);
    thread_.join();
  }
  BlindFlood(const BlindFlood&) = delete;
  BlindFlood& operator=(const BlindFlood&) = delete;

  std::size_t sent() const { return sent_.load(); }

 private:
  void run() {
    std::mt19937 random(kFloodSeed + 1);
    std::uniform_int_distribution<Uin> uin(100000, 2000000000);
    std::uniform_int_distribution<std::size_t> pick(0, sockets_.size() - 1);
    auto next = Clock::now();
    while (!stop_.load(std::memory_order_relaxed)) {
      LoadClient& from = sockets_[pick(random)];
      Outbox out(from.socket());
      from.login_for(out, uin(random), password_);
      if (out.flush() == 1) sent_.fetch_add(1, std::memory_order_relaxed);
      next += interval_;
      std::this_thread::sleep_until(next);
    }
  }

  Clock::duration interval_;
  std::string password_;
  std::vector<LoadClient> sockets_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> sent_{0};
  std::thread thread_;
};

// Processes that do nothing but spin, each wanting a processor of its own;
// killed (by their pids) when this ends, and with the load generator if it
// ends first.
class BusyProcesses {
 public:
  explicit BusyProcesses(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
      if (pid == 0) {
        close_range(3, ~0u, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        volatile std::uint64_t spins = 0;
        for (;;) spins = spins + 1;
      }
      pids_.push_back(pid);
    }
  }
  ~BusyProcesses() {
    for (const pid_t pid : pids_) kill(pid, SIGKILL);
    for (const pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  BusyProcesses(const BusyProcesses&) = delete;
  BusyProcesses& operator=(const BusyProcesses&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// The processors' time so far, busy and in all (the first line of
// /proc/stat, in clock ticks).
struct ProcessorTime {
  double busy = 0;
  double total = 0;
};

ProcessorTime processor_time() {
  std::ifstream stat("/proc/stat");
  std::string cpu;
  stat >> cpu;
  ProcessorTime t;
  double value = 0;
  for (int field = 0; field < 8 && stat >> value; ++field) {
    t.total += value;
    if (field != 3 && field != 4) t.busy += value;  // idle, iowait
  }
  return t;
}

struct Variant {
  const char* name;
  const char* cache_option;  // nullptr: the server's default
  bool one_account;
};

void measure_variant(const LoadSettings& settings, const std::string& dir,
                     const std::vector<Uin>& accounts, const Variant& variant,
                     const std::string& machine) {
  std::vector<std::string> options = settings.server_args;
  if (variant.cache_option != nullptr) {
    options.insert(options.end(), {"--login-cache", variant.cache_option});
  }
  ServerChild server(settings.server, dir, options);
  const ProcessorTime before = processor_time();
  const std::uint64_t drops_before = drops_at(server.port());
  BlindFlood flood(server.port(), settings.flood_sockets, settings.flood_rate,
                   settings.wrong_password);
  std::this_thread::sleep_for(std::chrono::duration<double>(settings.flood_warmup));

  // Every real client keeps its socket to the end: a new one on the port
  // of a closed one, logging in under the same number, would be taken for
  // a copy of the login made there before.
  std::vector<std::vector<LoadClient>> held;
  std::string times;
  std::size_t within = 0;
  std::size_t challenges = 0;
  std::size_t resent = 0;
  for (std::size_t i = 0; i < settings.flood_logins; ++i) {
    const Uin uin = variant.one_account ? accounts.front() : accounts[i % accounts.size()];
    held.emplace_back();
    held.back().emplace_back(server.port(), uin, 0, LoadSocket::kLoopback);
    const TimedLogins login = log_in_again_and_again(held.back(), settings.password, 1);
    challenges += login.challenges;
    resent += login.resent;
    times += times.empty() ? "" : ", ";
    if (login.ms.empty()) {
      times += login.refused > 0 ? "refused" : "no reply";
      continue;
    }
    times += thousands(login.ms.front(), 1);
    if (login.ms.front() <= std::chrono::duration<double, std::milli>(kGoal).count()) ++within;
  }
  const std::size_t flood_sent = flood.sent();
  const ProcessorTime after = processor_time();
  const double busy_share =
      after.total > before.total ? (after.busy - before.busy) / (after.total - before.total) : 0;
  const bool all_within = within == settings.flood_logins;
  print_figure("h. real logins under a blind flood, " + machine + " (processors " +
               thousands(100 * busy_share, 0) + "% busy), server " + variant.name + ": " +
               thousands(static_cast<double>(settings.flood_logins)) + " in a row, " + times +
               " ms from login to login reply; " + thousands(static_cast<double>(within)) + " of " +
               thousands(static_cast<double>(settings.flood_logins)) + " within 1 s (" +
               goal("all within 1 s", all_within) + "); " +
               thousands(static_cast<double>(challenges)) + " challenges answered, " +
               thousands(static_cast<double>(resent)) + " logins sent again; " +
               thousands(static_cast<double>(flood_sent)) + " forged logins sent, " +
               thousands(static_cast<double>(drops_at(server.port()) - drops_before)) +
               " datagrams dropped by the server's full buffer");
}

}  // namespace

void measure_logins_under_flood(const LoadSettings& settings) {
  const std::string dir = fresh_state_dir(settings, "flood");
  AccountPlan plan;
  plan.slow_accounts = settings.flood_logins;
  const std::vector<Uin> accounts = prepare_accounts(settings.server, dir, settings.password, plan);
  const std::string flood = thousands(settings.flood_rate, 0) +
                            " wrong-password logins/s for random UINs from " +
                            thousands(static_cast<double>(settings.flood_sockets)) +
                            " addresses of 127.0.0.0/8, never read, from " +
                            thousands(settings.flood_warmup, 1) + " s before the first";
  const Variant variants[] = {
      {"defaults (1 account, yescrypt: the first login checked, the rest cached)", nullptr, true},
      {"--login-cache 0 (an account of its own, yescrypt, for each login)", "0", false},
  };
  for (const Variant& v : variants) {
    measure_variant(settings, dir, accounts, v, flood + ", no processes added");
  }
  if (settings.busy_processes == 0) return;
  const BusyProcesses busy(settings.busy_processes);
  const std::string machine = flood + ", " +
                              thousands(static_cast<double>(settings.busy_processes)) +
                              " busy-loop processes added";
  for (const Variant& v : variants) measure_variant(settings, dir, accounts, v, machine);
}

}  // namespace dovetel::bench
