/*
 * Turns the arguments into a CommandLine, throwing UsageError at the first one that is wrong.
 * parse_command_line picks the command, then parse_serve or parse_add_account walks an Arguments
 * cursor: next takes an option's name, and value takes the argument after it. Names and values are
 * thus told apart by position alone. An option left out keeps its default from the structs, and
 * one given twice keeps the last value.
 */
#include "options.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace dovetel::server {

// The defaults and limits in this text are written out by hand, so a change to the constants in
// the headers has to be made here too.
const char kUsage[] =
    "usage: dovetel-server --state DIR [--address A] [--port P] [--allow-registration]\n"
    "                      [--log-level 0|1|2] [--password-workers N] [--mailbox-quota N]\n"
    "                      [--logins-per-address RATE[:BURST]] [--logins-per-uin RATE[:BURST]]\n"
    "                      [--login-cache SECONDS]\n"
    "                      [--registrations-per-address N] [--registrations-per-hour N]\n"
    "                      [--drop-in P] [--drop-out P]\n"
    "                      [--duplicate-in P] [--duplicate-out P] [--seed N]\n"
    "                      [--resend-interval MS]\n"
    "       dovetel-server add-account --state DIR [--uin N] [--nick T] [--first T] [--last T]\n"
    "                      [--email T] [--auth N] [--ext-text1 T .. --ext-text5 T]\n"
    "                      [--ext-number1 N] [--ext-flag1 N] [--ext-number2 N] [--ext-flag2 N]\n"
    "\n"
    "Serves the version-2 UDP protocol on one socket (default 127.0.0.1:4000; port 0 takes\n"
    "any free port, and the first line printed names it). The address is IPv4 or IPv6;\n"
    "\"::\" takes IPv4 clients too. Accounts and stored messages live in DIR. add-account\n"
    "reads the new account's password from the first line of standard input and prints the\n"
    "account's UIN. Login limits are logins a second, and a burst (0 turns a limit off);\n"
    "registration limits are per hour; both count an IPv6 client by its /64. A right\n"
    "password is taken again without the hash work for --login-cache seconds (default 900;\n"
    "0: never). The --drop and --duplicate options take probabilities from 0 to 1, for\n"
    "tests. An unacknowledged server packet is sent again every --resend-interval\n"
    "milliseconds (default 1000, at most 60000), five times in all; shorter for tests.\n";

namespace {

// Parses the whole of text or throws. from_chars stops at the first character that does not fit,
// so for "12x" end points at the x and the value is refused; it also takes no leading space or
// plus sign. The callers rely on min and max to make their narrowing casts lossless.
std::int64_t integer(std::string_view option, std::string_view text, std::int64_t min,
                     std::int64_t max) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    throw UsageError(std::string(option) + " needs a whole number from " + std::to_string(min) +
                     " to " + std::to_string(max) + ", not \"" + std::string(text) + "\"");
  }
  return value;
}

double probability(std::string_view option, const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // strtod accepts "nan", and every comparison with NaN is false, so the negated range test
  // refuses it where value < 0 || value > 1 would not. Empty text needs its own test, since end
  // then points at the terminator as after a full parse.
  if (text.empty() || *end != '\0' || !(value >= 0 && value <= 1)) {
    throw UsageError(std::string(option) + " needs a probability from 0 to 1, not \"" + text +
                     "\"");
  }
  return value;
}

// RATE[:BURST]: logins a second, and how many may come at once (by
// default twice the rate, at least 1). 0 turns the limit off.
RateLimit login_limit(std::string_view option, const std::string& text) {
  const auto colon = text.find(':');
  // Without a colon, find gives npos and substr takes the whole text.
  const std::string rate_text = text.substr(0, colon);
  char* end = nullptr;
  const double rate = std::strtod(rate_text.c_str(), &end);
  RateLimit limit{rate, 0};
  bool ok = !rate_text.empty() && *end == '\0';
  if (ok && colon != std::string::npos) {
    const std::string burst_text = text.substr(colon + 1);
    // end is used again for the burst; the verdict on the rate is already in ok. "5:20" gives rate
    // 5 and burst 20, while "5:" is refused for its empty burst.
    limit.burst = std::strtod(burst_text.c_str(), &end);
    ok = !burst_text.empty() && *end == '\0';
  } else if (ok && rate > 0) {
    // "5" gives a burst of 10; "0.2" would give 0.4, which is raised to 1 so that a whole login
    // fits.
    limit.burst = rate * 2 < 1 ? 1 : rate * 2;
  }
  // A plain "0" passes through neither branch above and arrives here as {0, 0}.
  if (!ok || !RateLimiter::valid(limit)) {
    throw UsageError(std::string(option) +
                     " needs RATE[:BURST]: 0, or logins a second from 1/3600 to 1000000 and a "
                     "burst from 1 to 1000000, not \"" +
                     text + "\"");
  }
  return limit;
}

// N an hour, all of them at once if need be; 0 turns the limit off.
RateLimit hourly_limit(std::string_view option, const std::string& text) {
  const auto n = integer(option, text, 0, 1000000);
  // The limiter counts by the second: 5 an hour becomes 5/3600, one every 720 seconds, with a
  // burst of 5. The cast comes before the division, as integer division would turn anything below
  // 3600 into 0.
  return n == 0 ? RateLimit{0, 0}
                : RateLimit{static_cast<double>(n) / 3600, static_cast<double>(n)};
}

// Walks the arguments as option/value pairs.
class Arguments {
 public:
  // first is the index of the first option: 1 when serving, 2 after the add-account word.
  Arguments(int argc, const char* const* argv, int first) : argc_(argc), argv_(argv), i_(first) {}

  bool next() {
    if (i_ >= argc_) return false;
    option_ = argv_[i_++];
    return true;
  }
  std::string_view option() const { return option_; }
  // Takes the next argument whatever it looks like, so "--auth -5" works although the value starts
  // with a dash.
  std::string value() {
    if (i_ >= argc_) throw UsageError(std::string(option_) + " needs a value");
    return argv_[i_++];
  }

 private:
  int argc_;
  const char* const* argv_;
  int i_;
  // Views the string in argv itself, so it stays valid when value moves the cursor on.
  std::string_view option_;
};

ServeOptions parse_serve(Arguments& args) {
  ServeOptions out;
  while (args.next()) {
    const std::string_view o = args.option();
    if (o == "--state") {
      out.state_dir = args.value();
    } else if (o == "--address") {
      out.address = args.value();
    } else if (o == "--port") {
      out.port = static_cast<std::uint16_t>(integer(o, args.value(), 0, 65535));
    } else if (o == "--allow-registration") {
      // The one option here without a value: value must not be called, or it would swallow the
      // next option.
      out.allow_registration = true;
    } else if (o == "--log-level") {
      out.log_level = static_cast<int>(integer(o, args.value(), 0, 2));
    } else if (o == "--password-workers") {
      out.password_workers =
          static_cast<unsigned>(integer(o, args.value(), 0, PasswordCheckPool::kMaxWorkers));
    } else if (o == "--mailbox-quota") {
      out.mailbox_quota = static_cast<std::size_t>(integer(o, args.value(), 1, 100000000));
    } else if (o == "--logins-per-address") {
      out.logins_per_address = login_limit(o, args.value());
    } else if (o == "--logins-per-uin") {
      out.logins_per_uin = login_limit(o, args.value());
    } else if (o == "--login-cache") {
      out.login_cache = std::chrono::seconds(
          integer(o, args.value(), 0, LoginCache::kMaxLifetime.count()));
    } else if (o == "--registrations-per-address") {
      out.registrations_per_address = hourly_limit(o, args.value());
    } else if (o == "--registrations-per-hour") {
      out.registrations_in_all = hourly_limit(o, args.value());
    } else if (o == "--drop-in") {
      out.faults.drop_in = probability(o, args.value());
    } else if (o == "--drop-out") {
      out.faults.drop_out = probability(o, args.value());
    } else if (o == "--duplicate-in") {
      out.faults.duplicate_in = probability(o, args.value());
    } else if (o == "--duplicate-out") {
      out.faults.duplicate_out = probability(o, args.value());
    } else if (o == "--resend-interval") {
      out.resend_interval =
          std::chrono::milliseconds(integer(o, args.value(), 1, kMaxResendInterval.count()));
    } else if (o == "--seed") {
      // The upper bound is INT64_MAX because integer works in signed 64 bits.
      out.faults.seed = static_cast<std::uint64_t>(integer(o, args.value(), 0, INT64_MAX));
    } else {
      throw UsageError("unknown option " + std::string(o));
    }
  }
  // Checked after the loop, since options come in any order; an empty value given to --state is
  // refused as well.
  if (out.state_dir.empty()) throw UsageError("--state DIR is required");
  return out;
}

AddAccountOptions parse_add_account(Arguments& args) {
  AddAccountOptions out;
  Account& a = out.account;
  while (args.next()) {
    const std::string_view o = args.option();
    if (o == "--help" || o == "-h") {
      // Returns at once, before the check for --state, so help can be asked for without it.
      // Options to the left have already been parsed and may have thrown.
      out.help = true;
      return out;
    } else if (o == "--state") {
      out.state_dir = args.value();
    } else if (o == "--uin") {
      // 0 is refused here because it stands for the next free UIN, which is what leaving the
      // option out asks for.
      a.uin = static_cast<Uin>(integer(o, args.value(), 1, Store::kMaxUin));
    } else if (o == "--nick") {
      a.nick = args.value();
    } else if (o == "--first") {
      a.first_name = args.value();
    } else if (o == "--last") {
      a.last_name = args.value();
    } else if (o == "--email") {
      a.email = args.value();
    } else if (o == "--auth") {
      a.auth = static_cast<std::int8_t>(integer(o, args.value(), -128, 127));
    } else if (o.starts_with("--ext-text") && o.size() == 11 && o[10] >= '1' && o[10] <= '5') {
      // "--ext-text" has ten characters, so o[10] is the digit: '1' goes to index 0 and '5' to
      // index 4. The size is tested before o[10] is read.
      a.ext_texts[static_cast<std::size_t>(o[10] - '1')] = args.value();
    } else if (o == "--ext-number1") {
      a.ext_number1 = static_cast<std::uint16_t>(integer(o, args.value(), 0, 65535));
    } else if (o == "--ext-number2") {
      a.ext_number2 = static_cast<std::uint16_t>(integer(o, args.value(), 0, 65535));
    } else if (o == "--ext-flag1") {
      a.ext_flag1 = static_cast<std::int8_t>(integer(o, args.value(), -128, 127));
    } else if (o == "--ext-flag2") {
      a.ext_flag2 = static_cast<std::int8_t>(integer(o, args.value(), -128, 127));
    } else {
      throw UsageError("unknown option " + std::string(o));
    }
  }
  if (out.state_dir.empty()) throw UsageError("--state DIR is required");
  return out;
}

}  // namespace

std::string address_and_port(const std::string& address, std::uint16_t port) {
  // A numeric IPv6 address has colons and an IPv4 one has none. The brackets keep the address's
  // colons apart from the one before the port.
  const bool ipv6 = address.find(':') != std::string::npos;
  return (ipv6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

CommandLine parse_command_line(int argc, const char* const* argv) {
  CommandLine out;
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    out.kind = CommandLine::Kind::help;
    return out;
  }
  // Recognised only as the first argument; anything else there is read as an option for serving.
  if (argc >= 2 && std::strcmp(argv[1], "add-account") == 0) {
    Arguments args(argc, argv, 2);
    out.add_account = parse_add_account(args);
    out.kind = out.add_account.help ? CommandLine::Kind::help : CommandLine::Kind::add_account;
    return out;
  }
  // kind is left at its default, serve.
  Arguments args(argc, argv, 1);
  out.serve = parse_serve(args);
  return out;
}

}  // namespace dovetel::server
