// Figures a and f: a crowd of distinct accounts logs in, each client on its
// own socket; the server's resident memory before and after.
#include <thread>

#include "load_accounts.hpp"
#include "load_figures.hpp"
#include "load_login.hpp"
#include "load_report.hpp"
#include "load_server.hpp"

namespace dovetel::bench {

namespace {

constexpr long kMemoryGoalKb = 30 * 1024;

std::string megabytes(long kb) { return thousands(static_cast<double>(kb) / 1024.0, 1) + " MB"; }

// "N logged in, in T s; R logins sent again, F failed".
std::string summary(const LoginOutcome& outcome) {
  return thousands(static_cast<double>(outcome.logged_in)) + " logged in, in " +
         thousands(std::chrono::duration<double>(outcome.elapsed).count(), 2) + " s; " +
         thousands(static_cast<double>(outcome.resent)) + " logins sent again, " +
         thousands(static_cast<double>(outcome.failed)) + " failed";
}

}  // namespace

void measure_logins_and_memory(const LoadSettings& settings) {
  const std::string dir = fresh_state_dir(settings, "logins");
  AccountPlan plan;
  plan.slow_accounts = settings.yescrypt_logins;
  plan.first_cheap = kFirstCheap;
  plan.cheap_accounts = settings.sessions;
  const std::vector<Uin> slow = prepare_accounts(settings.server, dir, settings.password, plan);

  ServerChild server(settings.server, dir, settings.server_args);
  // The server has opened its database and is waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long before_kb = server.resident_kb();

  // The sessions' sockets stay open to the end: a new socket on the port of
  // a closed one would be a new client at a logged-in address, and the
  // server takes a login there with the same sequence number (every client
  // starts at 1) within 30 seconds for a copy of the old one.
  std::vector<LoadClient> clients = make_clients(server.port(), kFirstCheap, settings.sessions);
  {
    const LoginOutcome outcome = log_in_all(clients, settings.password, settings.login_window);
    const std::uint64_t drops = drops_at(server.port());
    print_figure("a. logins/s, " + thousands(static_cast<double>(settings.sessions)) +
                 " accounts (MD5-crypt), each from an address of its own, at most " +
                 thousands(static_cast<double>(settings.login_window)) +
                 " unanswered: " + thousands(per_second(outcome.logged_in, outcome.elapsed)) +
                 " logins/s (" + summary(outcome) + "; " + thousands(static_cast<double>(drops)) +
                 " dropped by the server's full buffer)");
    const long after_kb = server.resident_kb();
    const long per_session =
        outcome.logged_in > 0 ? (after_kb - before_kb) * 1024 / static_cast<long>(outcome.logged_in)
                              : 0;
    print_figure("f. server RSS: " + megabytes(before_kb) + " before the logins, " +
                 megabytes(after_kb) + " with " +
                 thousands(static_cast<double>(outcome.logged_in)) + " sessions logged in (" +
                 thousands(static_cast<double>(per_session)) + " bytes per session; " +
                 goal("<= 30 MB", after_kb > 0 && after_kb <= kMemoryGoalKb) + ")");
  }

  // The server's own hash: a few accounts logging in at once.
  std::vector<LoadClient> slow_clients;
  slow_clients.reserve(slow.size());
  for (const Uin uin : slow) {
    slow_clients.emplace_back(server.port(), uin, 0, loopback_address_for(uin));
  }
  const LoginOutcome outcome = log_in_all(slow_clients, settings.password, slow_clients.size());
  print_figure("a. logins/s, " + thousands(static_cast<double>(slow.size())) +
               " accounts with the server's own hash (yescrypt), all at once: " +
               thousands(per_second(outcome.logged_in, outcome.elapsed), 1) + " logins/s (" +
               summary(outcome) + ")");
}

}  // namespace dovetel::bench
