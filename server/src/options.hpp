// The server's command line.
//
//   dovetel-server --state DIR [--address A] [--port P] [--allow-registration]
//                  [--log-level N] [--drop-in P] [--drop-out P]
//                  [--duplicate-in P] [--duplicate-out P] [--seed N]
//                  [--resend-interval MS]
//   dovetel-server add-account --state DIR [--uin N] [--nick T] [--first T]
//                  [--last T] [--email T] [--auth N] [--ext-text1 T] ...
//                  [--ext-text5 T] [--ext-number1 N] [--ext-flag1 N]
//                  [--ext-number2 N] [--ext-flag2 N]
#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fault_injector.hpp"
#include "login_cache.hpp"
#include "password_checks.hpp"
#include "rate_limit.hpp"
#include "store.hpp"

namespace dovetel::server {

// How long an unacknowledged server packet waits before it is sent again,
// unless --resend-interval says otherwise; and the longest interval taken.
inline constexpr std::chrono::milliseconds kDefaultResendInterval{1000};
inline constexpr std::chrono::milliseconds kMaxResendInterval{60000};

struct ServeOptions {
  std::string state_dir;
  // A numeric IPv4 address (an IPv4 socket), or an IPv6 one (an IPv6
  // socket, which takes IPv4 clients too when the address covers them: ::).
  std::string address = "127.0.0.1";
  std::uint16_t port = 4000;  // 0 takes any free port
  bool allow_registration = false;
  int log_level = 1;
  FaultSettings faults;
  // Messages kept for one account at most; past this a message to it is
  // refused (and not acknowledged, so its sender learns it was not kept).
  std::size_t mailbox_quota = 10000;
  // Threads that check passwords; 0 checks them on the loop itself.
  unsigned password_workers = PasswordCheckPool::default_workers();
  // How long a successful password check is remembered, so that the same
  // password is taken again without the hash work; 0 turns that off.
  std::chrono::seconds login_cache = LoginCache::kDefaultLifetime;
  // Logins checked per client address and per account: a login over either
  // limit is dropped unanswered, before any password work.
  RateLimit logins_per_address{5, 20};
  RateLimit logins_per_uin{1, 5};
  // Registrations (with --allow-registration) per client address and in
  // all, both counted per hour.
  RateLimit registrations_per_address{5.0 / 3600, 5};
  RateLimit registrations_in_all{100.0 / 3600, 100};
  // Server sequence numbers start at 1 instead of a random number, so that
  // a run can be repeated exactly. For the fuzz target only; an address can
  // then be proven without receiving anything.
  bool predictable_sequences = false;
  // The interval between the sends of an unacknowledged server packet (it
  // is sent Delivery::kMaxSends times in all). Shorter in tests, so that a
  // packet is given up on quickly.
  std::chrono::milliseconds resend_interval = kDefaultResendInterval;
};

struct AddAccountOptions {
  std::string state_dir;
  Account account;    // uin 0: the next free one
  bool help = false;  // --help or -h among the options: print the usage
};

struct CommandLine {
  enum class Kind { serve, add_account, help } kind = Kind::serve;
  ServeOptions serve;
  AddAccountOptions add_account;
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws UsageError naming the option that is wrong.
CommandLine parse_command_line(int argc, const char* const* argv);

// "127.0.0.1:4000", or "[::1]:4000" for an IPv6 address.
std::string address_and_port(const std::string& address, std::uint16_t port);

extern const char kUsage[];

}  // namespace dovetel::server
