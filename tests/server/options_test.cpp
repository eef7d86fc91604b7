// The server's command line: the limits it takes and the values it
// refuses, each refusal naming its option.
#include "options.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace dovetel::test {
namespace {

using server::CommandLine;
using server::parse_command_line;
using server::RateLimit;
using server::UsageError;

// Turns a test's own arguments into a full command line by putting a program name and a --state
// directory in front, so that each test spells out only the options it is about. The tests read
// the limits from the result's serve member, or expect the UsageError that parsing throws.
CommandLine parse(std::vector<std::string> args) {
  args.insert(args.begin(), {"dovetel-server", "--state", "/tmp/state"});
  // These pointers borrow the strings in args, so args must not change from here until the parser
  // returns.
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  return parse_command_line(static_cast<int>(argv.size()), argv.data());
}

TEST(ServerOptions, DefaultsLimitLoginsRegistrationsAndMailboxes) {
  const server::ServeOptions o = parse({}).serve;
  EXPECT_EQ(o.mailbox_quota, 10000u);
  EXPECT_GE(o.password_workers, 1u);
  EXPECT_EQ(o.logins_per_address.per_second, 5);
  EXPECT_EQ(o.logins_per_address.burst, 20);
  EXPECT_EQ(o.logins_per_uin.per_second, 1);
  EXPECT_EQ(o.logins_per_uin.burst, 5);
  // The rate is kept per second, and 5/3600 has no exact binary form, so it is scaled back to an
  // hour and compared with a tolerance.
  EXPECT_DOUBLE_EQ(o.registrations_per_address.per_second * 3600, 5);
  EXPECT_DOUBLE_EQ(o.registrations_in_all.per_second * 3600, 100);
  EXPECT_FALSE(o.predictable_sequences);
  EXPECT_EQ(o.login_cache, std::chrono::minutes(15));
  EXPECT_EQ(o.resend_interval, std::chrono::seconds(1));
}

// Both ends of the range are tried here; their neighbours 0 and 60001 are among the refused values
// below.
TEST(ServerOptions, TheResendIntervalTakesMillisecondsUpToAMinute) {
  for (const auto& [text, ms] : {std::pair{"1", 1}, std::pair{"50", 50},
                                 std::pair{"60000", 60000}}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse({"--resend-interval", text}).serve.resend_interval,
              std::chrono::milliseconds(ms));
  }
}

// Zero is a valid value here, unlike for the resend interval.
TEST(ServerOptions, TheLoginCacheTakesSecondsUpToADay) {
  for (const auto& [text, seconds] : {std::pair{"0", 0}, std::pair{"60", 60},
                                      std::pair{"86400", 86400}}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse({"--login-cache", text}).serve.login_cache, std::chrono::seconds(seconds));
  }
}

TEST(ServerOptions, LoginLimitsTakeARateAndABurst) {
  struct Case {
    const char* text;
    double rate;
    double burst;
  };
  // Without a burst, twice the rate is expected, but at least 1: "2" gives 4, and "0.25" gives 1
  // rather than 0.5. A plain "0" keeps a burst of 0.
  const Case cases[] = {
      {"5:20", 5, 20}, {"2", 2, 4}, {"0.25", 0.25, 1}, {"0", 0, 0}, {"0.5:3", 0.5, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const server::ServeOptions o =
        parse({"--logins-per-address", c.text, "--logins-per-uin", c.text}).serve;
    EXPECT_EQ(o.logins_per_address.per_second, c.rate);
    EXPECT_EQ(o.logins_per_address.burst, c.burst);
    EXPECT_EQ(o.logins_per_uin.per_second, c.rate);
    EXPECT_EQ(o.logins_per_uin.burst, c.burst);
  }
}

TEST(ServerOptions, HourlyRegistrationLimits) {
  const server::ServeOptions o =
      parse({"--registrations-per-address", "3", "--registrations-per-hour", "0"}).serve;
  EXPECT_DOUBLE_EQ(o.registrations_per_address.per_second * 3600, 3);
  // The burst is the hourly number itself, not twice the rate as for logins.
  EXPECT_EQ(o.registrations_per_address.burst, 3);
  EXPECT_EQ(o.registrations_in_all.per_second, 0);  // no limit
}

TEST(ServerOptions, BadValuesAreRefusedNamingTheirOption) {
  // The first string is the option the error must name. The last two entries end the command line
  // where a value is due.
  const std::vector<std::vector<std::string>> bad = {
      {"--logins-per-address", "fast"},
      {"--logins-per-address", "5:"},
      {"--logins-per-address", ":5"},
      {"--logins-per-address", "5:0"},
      {"--logins-per-uin", "-1"},
      {"--logins-per-uin", "0.0001"},
      {"--logins-per-uin", "5:20:1"},
      {"--registrations-per-address", "-1"},
      {"--registrations-per-hour", "many"},
      {"--mailbox-quota", "0"},
      {"--mailbox-quota", "1e3"},
      {"--password-workers", "17"},
      {"--login-cache", "86401"},
      {"--login-cache", "-1"},
      {"--login-cache", "15m"},
      {"--resend-interval", "0"},
      {"--resend-interval", "60001"},
      {"--resend-interval", "1s"},
      {"--resend-interval"},
      {"--logins-per-uin"},
  };
  for (const auto& args : bad) {
    // Entries without a value have no args[1] to read.
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    try {
      parse(args);
      // This failure does not end the test, so the remaining entries are still tried.
      ADD_FAILURE() << "accepted";
    } catch (const UsageError& e) {
      EXPECT_NE(std::string(e.what()).find(args[0]), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace dovetel::test
