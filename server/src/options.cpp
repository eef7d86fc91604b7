#include "options.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace dovetel::server {

const char kUsage[] =
    "usage: dovetel-server --state DIR [--address A] [--port P] [--allow-registration]\n"
    "                      [--log-level 0|1|2] [--drop-in P] [--drop-out P]\n"
    "                      [--duplicate-in P] [--duplicate-out P] [--seed N]\n"
    "       dovetel-server add-account --state DIR [--uin N] [--nick T] [--first T] [--last T]\n"
    "                      [--email T] [--auth N] [--ext-text1 T .. --ext-text5 T]\n"
    "                      [--ext-number1 N] [--ext-flag1 N] [--ext-number2 N] [--ext-flag2 N]\n"
    "\n"
    "Serves the version-2 UDP protocol on one socket (default 127.0.0.1:4000; port 0 takes\n"
    "any free port, and the first line printed names it). Accounts and stored messages live\n"
    "in DIR. add-account reads the new account's password from the first line of standard\n"
    "input and prints the account's UIN. The --drop and --duplicate options take\n"
    "probabilities from 0 to 1, for tests.\n";

namespace {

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
  if (text.empty() || *end != '\0' || !(value >= 0 && value <= 1)) {
    throw UsageError(std::string(option) + " needs a probability from 0 to 1, not \"" + text +
                     "\"");
  }
  return value;
}

// Walks the arguments as option/value pairs.
class Arguments {
 public:
  Arguments(int argc, const char* const* argv, int first) : argc_(argc), argv_(argv), i_(first) {}

  bool next() {
    if (i_ >= argc_) return false;
    option_ = argv_[i_++];
    return true;
  }
  std::string_view option() const { return option_; }
  std::string value() {
    if (i_ >= argc_) throw UsageError(std::string(option_) + " needs a value");
    return argv_[i_++];
  }

 private:
  int argc_;
  const char* const* argv_;
  int i_;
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
      out.allow_registration = true;
    } else if (o == "--log-level") {
      out.log_level = static_cast<int>(integer(o, args.value(), 0, 2));
    } else if (o == "--drop-in") {
      out.faults.drop_in = probability(o, args.value());
    } else if (o == "--drop-out") {
      out.faults.drop_out = probability(o, args.value());
    } else if (o == "--duplicate-in") {
      out.faults.duplicate_in = probability(o, args.value());
    } else if (o == "--duplicate-out") {
      out.faults.duplicate_out = probability(o, args.value());
    } else if (o == "--seed") {
      out.faults.seed = static_cast<std::uint64_t>(integer(o, args.value(), 0, INT64_MAX));
    } else {
      throw UsageError("unknown option " + std::string(o));
    }
  }
  if (out.state_dir.empty()) throw UsageError("--state DIR is required");
  return out;
}

AddAccountOptions parse_add_account(Arguments& args) {
  AddAccountOptions out;
  Account& a = out.account;
  while (args.next()) {
    const std::string_view o = args.option();
    if (o == "--help" || o == "-h") {
      out.help = true;
      return out;
    } else if (o == "--state") {
      out.state_dir = args.value();
    } else if (o == "--uin") {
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

CommandLine parse_command_line(int argc, const char* const* argv) {
  CommandLine out;
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    out.kind = CommandLine::Kind::help;
    return out;
  }
  if (argc >= 2 && std::strcmp(argv[1], "add-account") == 0) {
    Arguments args(argc, argv, 2);
    out.add_account = parse_add_account(args);
    out.kind = out.add_account.help ? CommandLine::Kind::help : CommandLine::Kind::add_account;
    return out;
  }
  Arguments args(argc, argv, 1);
  out.serve = parse_serve(args);
  return out;
}

}  // namespace dovetel::server
