// Figure g: what a login costs the server, with the login cache off
// (--login-cache 0: every login checks the password with the server's own
// hash, yescrypt) and on (the default: a password checked right lately is
// taken again without the hash work). The same accounts, with the server's
// own hash, log in again and again: one client at a time, and then a few
// at once. Each account logs in once before the timing starts, so that
// with the cache every timed login is a repeat one. The server's login
// limits are off (--logins-per-address 0 --logins-per-uin 0), since they
// are there to slow down exactly this. Besides the time from each login to
// its reply, the server's processor time (all its threads) over the timed
// logins is divided among them.
#include <thread>

#include "load_accounts.hpp"
#include "load_figures.hpp"
#include "load_login.hpp"
#include "load_report.hpp"
#include "load_server.hpp"

namespace dovetel::bench {

namespace {

struct Cost {
  TimedLogins logins;
  double cpu_seconds = 0;

  std::size_t answered() const { return logins.ms.size(); }
  double rate() const { return per_second(answered(), logins.elapsed); }
  double cpu_ms_per_login() const {
    return answered() > 0 ? 1000 * cpu_seconds / static_cast<double>(answered()) : 0;
  }
};

std::vector<LoadClient> clients_for(std::uint16_t port, const std::vector<Uin>& uins) {
  std::vector<LoadClient> clients;
  clients.reserve(uins.size());
  for (const Uin uin : uins) clients.emplace_back(port, uin, 0, loopback_address_for(uin));
  return clients;
}

// One untimed login of each client first, then `logins_each` timed ones.
Cost measure(ServerChild& server, std::vector<LoadClient>& clients, const std::string& password,
             std::size_t logins_each) {
  log_in_again_and_again(clients, password, 1);
  Cost cost;
  const double cpu_before = server.cpu_seconds();
  cost.logins = log_in_again_and_again(clients, password, logins_each);
  cost.cpu_seconds = server.cpu_seconds() - cpu_before;
  return cost;
}

std::string troubles(const TimedLogins& logins) {
  return thousands(static_cast<double>(logins.resent)) + " sent again, " +
         thousands(static_cast<double>(logins.challenges)) + " challenges answered, " +
         thousands(static_cast<double>(logins.refused + logins.unanswered)) + " failed";
}

std::string describe(const Cost& cost) {
  return thousands(cost.rate(), 1) + " logins/s, server CPU " +
         thousands(cost.cpu_ms_per_login(), 3) + " ms a login; from login to login reply " +
         describe_times(cost.logins.ms, "logins") + "; " + troubles(cost.logins);
}

}  // namespace

void measure_login_cost(const LoadSettings& settings) {
  const std::string dir = fresh_state_dir(settings, "login-cost");
  AccountPlan plan;
  plan.slow_accounts = settings.cost_accounts;
  const std::vector<Uin> accounts = prepare_accounts(settings.server, dir, settings.password, plan);

  struct Variant {
    const char* name;
    const char* option;  // nullptr: the server's default
    std::size_t logins;
    Cost one;
    Cost all;
  };
  Variant variants[] = {
      {"login cache off (--login-cache 0)", "0", settings.cold_logins, {}, {}},
      {"login cache on (the default, 900 s)", nullptr, settings.cached_logins, {}, {}},
  };
  for (Variant& v : variants) {
    std::vector<std::string> options = settings.server_args;
    options.insert(options.end(), {"--logins-per-address", "0", "--logins-per-uin", "0"});
    if (v.option != nullptr) options.insert(options.end(), {"--login-cache", v.option});
    ServerChild server(settings.server, dir, options);
    {
      std::vector<LoadClient> one = clients_for(server.port(), {accounts.front()});
      v.one = measure(server, one, settings.password, v.logins);
    }
    std::vector<LoadClient> all = clients_for(server.port(), accounts);
    v.all = measure(server, all, settings.password, v.logins);
    print_figure("g. login cost, " + std::string(v.name) + ", 1 account (yescrypt) logging in " +
                 thousands(static_cast<double>(v.logins)) +
                 " times, one login at a time: " + describe(v.one));
    print_figure("g. login cost, " + std::string(v.name) + ", " +
                 thousands(static_cast<double>(accounts.size())) +
                 " accounts (yescrypt) logging in " + thousands(static_cast<double>(v.logins)) +
                 " times each, all at once: " + describe(v.all));
  }
  const auto times = [](double cached, double cold) {
    return cold > 0 ? thousands(cached / cold, 0) : std::string("-");
  };
  const Variant& cold = variants[0];
  const Variant& cached = variants[1];
  print_figure("g. login cost, cached against cold (login limits off in both): one at a time " +
               times(cached.one.rate(), cold.one.rate()) + " times the logins/s, all at once " +
               times(cached.all.rate(), cold.all.rate()) + " times; server CPU a login " +
               thousands(cold.one.cpu_ms_per_login(), 2) + " ms against " +
               thousands(cached.one.cpu_ms_per_login(), 3) + " ms (" +
               times(cold.one.cpu_ms_per_login(), cached.one.cpu_ms_per_login()) + " times less)");
}

}  // namespace dovetel::bench
