// Tokens of the configuration file: which keys set what, and which values are
// refused without touching the settings.
#include "settings.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace dovetel::front {
namespace {

std::string password_of(const SenderSettings& s) {
  return std::string(s.password.data(), s.password.size());
}

// Whole settings equal (every field, by operator==); a failure names the
// fields that differ, so it shows what a token changed.
::testing::AssertionResult same_settings(const SenderSettings& actual,
                                         const SenderSettings& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  std::string diff;
  auto check = [&diff](bool same, const char* name) {
    if (!same) diff += std::string(" ") + name;
  };
  check(actual.own_uin == expected.own_uin, "own_uin");
  check(actual.password == expected.password, "password");
  check(actual.url == expected.url, "url");
  check(actual.url_enabled == expected.url_enabled, "url_enabled");
  check(actual.message_file == expected.message_file, "message_file");
  check(actual.server_host == expected.server_host, "server_host");
  check(actual.server_port == expected.server_port, "server_port");
  check(actual.quiet == expected.quiet, "quiet");
  check(actual.server_named == expected.server_named, "server_named");
  check(actual.confirm == expected.confirm, "confirm");
  check(actual.quiet_period == expected.quiet_period, "quiet_period");
  check(actual.inbox_file == expected.inbox_file, "inbox_file");
  check(actual.unconfirmed_file == expected.unconfirmed_file, "unconfirmed_file");
  check(actual.charset == expected.charset, "charset");
  check(actual.charset_named == expected.charset_named, "charset_named");
  check(actual.timeout == expected.timeout, "timeout");
  check(actual.log_level == expected.log_level, "log_level");
  return ::testing::AssertionFailure()
         << "fields differ:" << diff << " (own_uin " << actual.own_uin << ", server_port "
         << actual.server_port << ", server_host \"" << actual.server_host << "\")";
}

void set_password(SenderSettings& s, const std::string& text) {
  s.password.fill('\0');
  text.copy(s.password.data(), text.size());
}

// Settings where every field already holds something, so that a token that
// should change nothing shows any change it makes.
SenderSettings filled_settings() {
  SenderSettings s;
  s.own_uin = 77;
  set_password(s, "oldpassword");  // 11 characters: the whole buffer used
  s.url = "http://old/";
  s.url_enabled = 0;
  s.message_file = "old.msgs";
  s.server_host = "old.example";
  s.server_port = 4321;
  s.quiet = 1;
  s.quiet_period = std::chrono::milliseconds(1500);
  s.inbox_file = "old.inbox";
  return s;
}

struct TokenCase {
  std::string token;
  void (*change)(SenderSettings&);  // what the token does to the settings
  const char* reason_fragment;      // nullptr: accepted
};

void PrintTo(const TokenCase& c, std::ostream* os) { *os << '"' << c.token << '"'; }

void no_change(SenderSettings&) {}

class ConfigToken : public ::testing::TestWithParam<TokenCase> {};

TEST_P(ConfigToken, ChangesExactlyItsField) {
  const TokenCase& c = GetParam();
  SenderSettings actual = filled_settings();
  SenderSettings expected = filled_settings();
  c.change(expected);

  const auto refused = apply_config_token(actual, c.token);

  if (c.reason_fragment == nullptr) {
    EXPECT_EQ(refused, std::nullopt);
  } else {
    ASSERT_TRUE(refused.has_value());
    EXPECT_NE(refused->find(c.reason_fragment), std::string::npos) << *refused;
  }
  EXPECT_TRUE(same_settings(actual, expected));
}

const std::string kElevenChars = "abcdefghijk";

INSTANTIATE_TEST_SUITE_P(
    Keys, ConfigToken,
    ::testing::Values(
        // The key in any letter case; only the exact key counts.
        TokenCase{"uid=5", [](SenderSettings& s) { s.own_uin = 5; }, nullptr},
        TokenCase{"UID=5", [](SenderSettings& s) { s.own_uin = 5; }, nullptr},
        TokenCase{"Uid=5", [](SenderSettings& s) { s.own_uin = 5; }, nullptr},
        TokenCase{"uid=12abc", [](SenderSettings& s) { s.own_uin = 12; }, nullptr},
        TokenCase{"uid=2147483647", [](SenderSettings& s) { s.own_uin = 2147483647; }, nullptr},
        TokenCase{"uidx=5", no_change, nullptr}, TokenCase{"u=5", no_change, nullptr},
        TokenCase{"xuid=5", no_change, nullptr}, TokenCase{"=5", no_change, nullptr},
        TokenCase{"unknown=value", no_change, nullptr},
        // Without "=" a token is no setting at all.
        TokenCase{"uid", no_change, nullptr}, TokenCase{"uid5", no_change, nullptr},
        TokenCase{"password", no_change, nullptr}, TokenCase{"", no_change, nullptr},
        // The value is everything after the first "=".
        TokenCase{"url=http://x/?a=b&c=d",
                  [](SenderSettings& s) {
                    s.url = "http://x/?a=b&c=d";
                    s.url_enabled = 1;
                  },
                  nullptr},
        TokenCase{"URL==",
                  [](SenderSettings& s) {
                    s.url = "=";
                    s.url_enabled = 1;
                  },
                  nullptr},
        TokenCase{"messages=/tmp/my=msgs",
                  [](SenderSettings& s) { s.message_file = "/tmp/my=msgs"; }, nullptr},
        TokenCase{"Messages=-", [](SenderSettings& s) { s.message_file = "-"; }, nullptr},
        TokenCase{"icqhost=icq.example.net",
                  [](SenderSettings& s) {
                    s.server_host = "icq.example.net";
                    s.server_named = true;
                  },
                  nullptr},
        TokenCase{"ICQHOST=10.0.0.1",
                  [](SenderSettings& s) {
                    s.server_host = "10.0.0.1";
                    s.server_named = true;
                  },
                  nullptr},
        // An IPv6 server: bare, or alone in brackets, which are dropped; the
        // port comes from icqport.
        TokenCase{"icqhost=::1",
                  [](SenderSettings& s) {
                    s.server_host = "::1";
                    s.server_named = true;
                  },
                  nullptr},
        TokenCase{"icqhost=[2001:db8::7]",
                  [](SenderSettings& s) {
                    s.server_host = "2001:db8::7";
                    s.server_named = true;
                  },
                  nullptr},
        TokenCase{"icqhost=[::1", no_change, "icqhost: [::1 (the ] that closes"},
        TokenCase{"icqhost=[", no_change, "icqhost: [ (the ] that closes"},
        TokenCase{"icqhost=[::1]:4000", no_change, "the port goes in icqport"},
        TokenCase{"IcqHost=[::1]x", no_change, "IcqHost: [::1]x ("},
        TokenCase{"icqhost=[]", no_change, "icqhost: []"},
        TokenCase{"icqhost=[127.0.0.1]", no_change, "icqhost: [127.0.0.1]"},
        TokenCase{"icqhost=[icq.example.net]", no_change, "icqhost: [icq.example.net]"},
        TokenCase{"icqhost=[fe80::1%eth0]", no_change, "icqhost: [fe80::1%eth0]"},
        // A zero byte would cut the address short for the resolver.
        TokenCase{std::string("icqhost=[::1\0x]", 15), no_change, "icqhost: [::1"},
        // Without a bracket the value is taken as written, even empty.
        TokenCase{"icqhost=",
                  [](SenderSettings& s) {
                    s.server_host = "";
                    s.server_named = true;
                  },
                  nullptr},
        TokenCase{"icqhost=host:5000",
                  [](SenderSettings& s) {
                    s.server_host = "host:5000";
                    s.server_named = true;
                  },
                  nullptr},
        // Confirmed mode: yes or no, nothing else.
        TokenCase{"confirm=yes", [](SenderSettings& s) { s.confirm = true; }, nullptr},
        TokenCase{"CONFIRM=no", [](SenderSettings& s) { s.confirm = false; }, nullptr},
        TokenCase{"confirm=1", no_change, "yes or no"},
        TokenCase{"confirm=", no_change, "confirm"},
        // The quiet period in seconds, decimals allowed.
        TokenCase{"wait=0.25",
                  [](SenderSettings& s) { s.quiet_period = std::chrono::milliseconds(250); },
                  nullptr},
        TokenCase{"Wait=120", [](SenderSettings& s) { s.quiet_period = std::chrono::seconds(120); },
                  nullptr},
        TokenCase{"wait=0", [](SenderSettings& s) { s.quiet_period = std::chrono::seconds(0); },
                  nullptr},
        TokenCase{"wait=120.001", no_change, "wait"}, TokenCase{"wait=-1", no_change, "wait"},
        TokenCase{"wait=", no_change, "wait"},
        TokenCase{"inbox=/tmp/in=box", [](SenderSettings& s) { s.inbox_file = "/tmp/in=box"; },
                  nullptr},
        TokenCase{"inbox=", no_change, "inbox"},
        // The run's time-out: more than 0, at most a day.
        TokenCase{"timeout=90", [](SenderSettings& s) { s.timeout = std::chrono::seconds(90); },
                  nullptr},
        TokenCase{"Timeout=0.5",
                  [](SenderSettings& s) { s.timeout = std::chrono::milliseconds(500); }, nullptr},
        TokenCase{"timeout=0", no_change, "timeout"}, TokenCase{"timeout=", no_change, "timeout"},
        TokenCase{"timeout=86400.001", no_change, "timeout"},
        // A charset named, even the default one, is a choice.
        TokenCase{"charset=koi8-r", [](SenderSettings& s) { s.charset_named = true; }, nullptr},
        TokenCase{"charset=UTF-8",
                  [](SenderSettings& s) {
                    s.charset = TextEncoding::utf8;
                    s.charset_named = true;
                  },
                  nullptr},
        TokenCase{"charset=latin1", no_change, "charset"},
        // The port: 1 to 65535.
        TokenCase{"icqport=1", [](SenderSettings& s) { s.server_port = 1; }, nullptr},
        TokenCase{"icqport=65535", [](SenderSettings& s) { s.server_port = 65535; }, nullptr},
        TokenCase{"IcqPort=4000", [](SenderSettings& s) { s.server_port = 4000; }, nullptr},
        TokenCase{"icqport=0", no_change, "icqport"},
        TokenCase{"icqport=65536", no_change, "icqport"},
        TokenCase{"icqport=-1", no_change, "icqport"},
        TokenCase{"icqport=abc", no_change, "icqport"}, TokenCase{"icqport=", no_change, "icqport"},
        TokenCase{"icqport=4294971296", no_change, "icqport"},  // 4000 modulo 2^32
        TokenCase{"icqport=99999999999999999999", no_change, "icqport"},
        // The own UIN must fit 32 bits.
        TokenCase{"uid=2147483648", no_change, "uid"},
        TokenCase{"uid=4294967301", no_change, "uid"},
        TokenCase{"UID=99999999999999999999", no_change, "UID"},
        // Passwords up to 11 characters, stored whole; the rest of the buffer
        // cleared.
        TokenCase{"password=" + kElevenChars,
                  [](SenderSettings& s) { set_password(s, kElevenChars); }, nullptr},
        TokenCase{"PASSWORD=ab", [](SenderSettings& s) { set_password(s, "ab"); }, nullptr},
        TokenCase{"password=a=b", [](SenderSettings& s) { set_password(s, "a=b"); }, nullptr}),
    [](const ::testing::TestParamInfo<TokenCase>& info) {
      std::string name = std::to_string(info.index) + "_";
      for (char c : info.param.token) {
        name +=
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ? c : '_';
      }
      return name;
    });

TEST(ConfigPassword, TooLongIsRefusedWithoutShowingItOrStoringIt) {
  const std::string cases[] = {"secretpass12", "averyveryverylongsecretpassword"};
  for (const auto& password : cases) {
    SCOPED_TRACE("a password of " + std::to_string(password.size()) + " characters");
    SenderSettings actual = filled_settings();
    const auto refused = apply_config_token(actual, "password=" + password);
    ASSERT_TRUE(refused.has_value());
    EXPECT_FALSE(refused->empty());
    EXPECT_EQ(refused->find(password), std::string::npos) << "the refusal shows the password";
    // Nor its first 11 characters.
    EXPECT_EQ(refused->find(password.substr(0, kMaxPassword)), std::string::npos)
        << "the refusal shows the password";
    EXPECT_TRUE(password_of(actual) == password_of(filled_settings())) << "the password changed";
    EXPECT_TRUE(same_settings(actual, filled_settings()));
  }
}

TEST(ConfigSequence, LaterTokenOfTheSameKeyWins) {
  struct Sequence {
    std::vector<std::string> tokens;
    void (*change)(SenderSettings&);
  };
  const Sequence sequences[] = {
      {{"uid=5", "UID=9"}, [](SenderSettings& s) { s.own_uin = 9; }},
      {{"icqport=5000", "icqport=6000"}, [](SenderSettings& s) { s.server_port = 6000; }},
      // A refused value leaves the earlier one.
      {{"icqport=5000", "icqport=0"}, [](SenderSettings& s) { s.server_port = 5000; }},
      {{"password=first", "password=x"}, [](SenderSettings& s) { set_password(s, "x"); }},
      {{"password=first", "password=muchtoolongpw"},
       [](SenderSettings& s) { set_password(s, "first"); }},
      {{"messages=a", "messages=b"}, [](SenderSettings& s) { s.message_file = "b"; }},
      {{"icqhost=a", "Icqhost=b"},
       [](SenderSettings& s) {
         s.server_host = "b";
         s.server_named = true;
       }},
      {{"confirm=yes", "confirm=no"}, [](SenderSettings& s) { s.confirm = false; }},
      {{"confirm=yes", "confirm=perhaps"}, [](SenderSettings& s) { s.confirm = true; }},
      {{"wait=1", "wait=200"},
       [](SenderSettings& s) { s.quiet_period = std::chrono::seconds(1); }},
  };
  for (const auto& sequence : sequences) {
    std::string trace;
    for (const auto& token : sequence.tokens) trace += token + " ";
    SCOPED_TRACE(trace);
    SenderSettings actual = filled_settings();
    SenderSettings expected = filled_settings();
    sequence.change(expected);
    for (const auto& token : sequence.tokens) apply_config_token(actual, token);
    EXPECT_TRUE(same_settings(actual, expected));
  }
}

// A text of seconds and the milliseconds it must give; -1: refused.
struct SecondsCase {
  const char* text;
  long long milliseconds;
};

template <typename Parse>
void expect_parsed(Parse parse, std::initializer_list<SecondsCase> cases) {
  for (const SecondsCase& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    const auto parsed = parse(c.text);
    if (c.milliseconds < 0) {
      EXPECT_FALSE(parsed.has_value()) << parsed->count();
    } else {
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(parsed->count(), c.milliseconds);
      EXPECT_EQ(parse(seconds_text(*parsed)), parsed) << "not read back as written";
    }
  }
}

// Seconds with at most three decimals, 0 to 120: nothing is rounded or cut
// without notice, and nothing outside the range gets through.
TEST(QuietPeriod, ParsesSecondsWithDecimalsWithinTheRange) {
  expect_parsed(parse_quiet_period,
                {
                    {"5", 5000},      {"0", 0},         {"0.2", 200},   {".5", 500},    {"1.", 1000},
                    {"1.234", 1234},  {"120", 120000},  {"120.0", 120000}, {"007", 7000},
                    {"120.001", -1},  {"121", -1},      {"1.2345", -1}, {"-1", -1},     {"+1", -1},
                    {"", -1},         {".", -1},        {"1e2", -1},    {" 1", -1},     {"1 ", -1},
                    {"0x10", -1},     {"99999999999999999999", -1},     {"1,5", -1},    {"nan", -1},
                });
}

// The run's time-out: written as the quiet period, more than 0 and at most
// a day.
TEST(RunTimeout, ParsesSecondsAboveZeroUpToADay) {
  expect_parsed(parse_run_timeout,
                {
                    {"60", 60000}, {"0.001", 1},   {"0.25", 250},     {"86400", 86400000},
                    {"1.5", 1500}, {"0", -1},      {"0.000", -1},     {"86400.001", -1},
                    {"-1", -1},    {"", -1},       {"1.0001", -1},    {"1e3", -1},
                    {"99999999999999999999", -1},
                });
  EXPECT_EQ(seconds_text(std::chrono::milliseconds(1500)), "1.5");
  EXPECT_EQ(seconds_text(std::chrono::milliseconds(60000)), "60");
  EXPECT_EQ(seconds_text(std::chrono::milliseconds(7)), "0.007");
}

// Confirmed mode is bounded unless told otherwise: a minute and a second
// per message; the default mode only when told.
TEST(RunTimeout, EachModeHasItsDefault) {
  SenderSettings s;
  EXPECT_EQ(s.timeout_or_default(100), std::nullopt);
  s.confirm = true;
  EXPECT_EQ(s.timeout_or_default(0), std::chrono::seconds(60));
  EXPECT_EQ(s.timeout_or_default(100), std::chrono::seconds(160));
  s.timeout = std::chrono::seconds(5);
  EXPECT_EQ(s.timeout_or_default(100), std::chrono::seconds(5));
  s.confirm = false;
  EXPECT_EQ(s.timeout_or_default(100), std::chrono::seconds(5));
}

TEST(ServerAddress, SplitsHostAndPortOrRefuses) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    int port;          // 0: no port given
  };
  const Case cases[] = {
      {"example.net", "example.net", 0},
      {"example.net:4000", "example.net", 4000},
      {"127.0.0.1:1", "127.0.0.1", 1},
      {"127.0.0.1:65535", "127.0.0.1", 65535},
      {"::1", "::1", 0},  // more than one colon: an IPv6 address, no port
      {"host:0", nullptr, 0},
      {"host:65536", nullptr, 0},
      {"host:", nullptr, 0},
      {"host:4000x", nullptr, 0},
      {"host:-1", nullptr, 0},
      {"host:0000004000", nullptr, 0},
      {":4000", nullptr, 0},
      {"", nullptr, 0},
      // A bare IPv6 address has no port part: "::1:4000" is itself an
      // address, served at the port the settings give.
      {"::1:4000", "::1:4000", 0},
      {"2001:db8::7", "2001:db8::7", 0},
      {"a:b:c", "a:b:c", 0},
      // In brackets, with or without a port; the host without its brackets.
      {"[::1]:4000", "::1", 4000},
      {"[::1]", "::1", 0},
      {"[2001:db8::7]:1", "2001:db8::7", 1},
      {"[::ffff:192.0.2.1]:65535", "::ffff:192.0.2.1", 65535},
      {"[::1]:04000", "::1", 4000},
      {"[::1]:0", nullptr, 0},
      {"[::1]:65536", nullptr, 0},
      {"[::1]:", nullptr, 0},
      {"[::1]:x", nullptr, 0},
      {"[::1]:+4000", nullptr, 0},
      {"[::1]:000004000", nullptr, 0},
      {"[::1]:4000:5", nullptr, 0},
      {"[::1]4000", nullptr, 0},
      {"[::1]]", nullptr, 0},
      {"[::1", nullptr, 0},
      {"[", nullptr, 0},
      {"[]", nullptr, 0},
      {"[]:4000", nullptr, 0},
      // Only an IPv6 address goes in brackets.
      {"[127.0.0.1]:4000", nullptr, 0},
      {"[icq.example.net]", nullptr, 0},
      {"[::1::]", nullptr, 0},
      {"[fe80::1%eth0]", nullptr, 0},
      {"[ ::1]", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    const auto address = parse_server_address(c.text);
    if (c.host == nullptr) {
      EXPECT_FALSE(address.has_value()) << address->host;
      continue;
    }
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(address->host, c.host);
    if (c.port == 0) {
      EXPECT_FALSE(address->port.has_value());
    } else {
      EXPECT_EQ(address->port, c.port);
    }
  }
}

// The line that refuses a server names the form the text missed: the
// bracket forms for a text that opens one, the host and port otherwise (as
// it always read).
TEST(ServerAddress, RefusalNamesTheFormMissed) {
  const std::string host_or_port = "host, or host:port with a port from 1 to 65535";
  const std::string bracketed =
      "[IPv6 address], or [IPv6 address]:port with a port from 1 to 65535";
  const std::string unclosed = "the ] that closes the IPv6 address is missing";
  const std::pair<const char*, const std::string*> cases[] = {
      {"host:0", &host_or_port},    {":4000", &host_or_port},      {"", &host_or_port},
      {"::1]:4000", &host_or_port}, {"[::1]:0", &bracketed},       {"[::1]:65536", &bracketed},
      {"[]", &bracketed},           {"[127.0.0.1]", &bracketed},   {"[::1]x", &bracketed},
      {"[::1", &unclosed},          {"[", &unclosed},              {"[::1:4000", &unclosed},
  };
  for (const auto& [text, rule] : cases) {
    SCOPED_TRACE(std::string("\"") + text + "\"");
    EXPECT_EQ(server_address_rule(text), *rule);
  }
}

// The server as the lines name it: an IPv6 address in brackets, so that
// its port stands apart; names and IPv4 addresses as they always were.
TEST(ServerAddress, ShownWithItsPortUnambiguously) {
  struct Case {
    const char* host;
    int port;
    const char* shown;
  };
  const Case cases[] = {
      {"127.0.0.1", 4000, "127.0.0.1:4000"},
      {"icq.example.net", 1, "icq.example.net:1"},
      {"", 4000, ":4000"},
      {"::1", 4000, "[::1]:4000"},
      {"::1:4000", 4000, "[::1:4000]:4000"},
      {"2001:db8::7", 65535, "[2001:db8::7]:65535"},
      // A default host built in with its brackets keeps them, not doubled.
      {"[::1]", 4000, "[::1]:4000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(server_text(c.host, c.port), c.shown);
  }
}

// What parse_server_address accepts, server_text shows so that splitting
// it again gives the same host and port.
TEST(ServerAddress, ShownTextReadsBackAsTheSameServer) {
  for (const char* text : {"127.0.0.1:1", "icq.example.net:4000", "[::1]:4000",
                           "[2001:db8::7]:65535", "::1:4000", "[::1]"}) {
    SCOPED_TRACE(text);
    const auto address = parse_server_address(text);
    ASSERT_TRUE(address.has_value());
    const int port = address->port.value_or(4000);
    const auto again = parse_server_address(server_text(address->host, port));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->host, address->host);
    EXPECT_EQ(again->port, port);
  }
}

}  // namespace
}  // namespace dovetel::front
