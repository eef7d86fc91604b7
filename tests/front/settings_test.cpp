// Tokens of the configuration file: which keys set what, and which values are
// refused without touching the settings. Options of the command line, and
// what load_settings makes of the files and options together.
#include "settings.hpp"

#include <getopt.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace dovetel::front {
namespace {

// Checks how sender settings come about from configuration tokens, from command-line options and
// from load_settings, which reads real files in a temporary home directory. The token and option
// tests start from two equal copies of prefilled settings: the parser changes one, the row's own
// function changes the other, and same_settings compares them whole, so an unwanted side effect
// fails as well. The parsers for seconds and server addresses have tables of their own. The
// load_settings tests catch the printed lines in a Console, and several of them search that text
// for passwords.
std::string password_of(const SenderSettings& s) {
  // Takes the whole buffer with its padding, so characters left behind a shorter password would
  // make two results differ.
  return std::string(s.password.data(), s.password.size());
}

// Whole settings equal (every field, by operator==); a failure names the
// fields that differ, so it shows what a token changed.
::testing::AssertionResult same_settings(const SenderSettings& actual,
                                         const SenderSettings& expected) {
  // The equality operator decides; the checks below just put names to the difference. A failure
  // with nothing after "fields differ:" means that operator== looks at a field with no check here,
  // so a new field needs a line below.
  if (actual == expected) return ::testing::AssertionSuccess();
  std::string diff;
  // Collects into diff by reference instead of stopping at the first mismatch, so one failure
  // lists the differing fields together, each name after a blank.
  auto check = [&diff](bool same, const char* name) {
    if (!same) diff += std::string(" ") + name;
  };
  check(actual.own_uin == expected.own_uin, "own_uin");
  // A differing password is reported by its field name alone. The failure text further down prints
  // the own UIN, the port and the host, but not the password.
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
  check(actual.listen == expected.listen, "listen");
  check(actual.from == expected.from, "from");
  check(actual.follow == expected.follow, "follow");
  check(actual.to == expected.to, "to");
  check(actual.retry_connect == expected.retry_connect, "retry_connect");
  check(actual.json == expected.json, "json");
  check(actual.keep_alive == expected.keep_alive, "keep_alive");
  check(actual.config_file == expected.config_file, "config_file");
  check(actual.password_file == expected.password_file, "password_file");
  return ::testing::AssertionFailure()
         << "fields differ:" << diff << " (own_uin " << actual.own_uin << ", server_port "
         << actual.server_port << ", server_host \"" << actual.server_host << "\")";
}

void set_password(SenderSettings& s, const std::string& text) {
  // The buffer is cleared first because a shorter text would leave the tail of the old one behind
  // it: "ab" over "oldpassword" would otherwise read "abdpassword". copy adds no terminator and is
  // given the text's own length as its bound, so the caller must pass a text that fits.
  s.password.fill('\0');
  text.copy(s.password.data(), text.size());
}

// Settings where every field already holds something, so that a token that
// should change nothing shows any change it makes.
SenderSettings filled_settings() {
  // Each call builds a new object, so a test can call this twice and get an actual and an expected
  // copy that start equal. Fields not assigned below, such as confirm, charset, timeout and
  // unconfirmed_file, keep their defaults.
  SenderSettings s;
  s.own_uin = 77;
  set_password(s, "oldpassword");  // 11 characters: the whole buffer used
  s.url = "http://old/";
  // Off, so that a url token is seen to switch this on besides storing the address.
  s.url_enabled = 0;
  s.message_file = "old.msgs";
  s.server_host = "old.example";
  s.server_port = 4321;
  s.quiet = 1;
  s.quiet_period = std::chrono::milliseconds(1500);
  s.inbox_file = "old.inbox";
  // The settings of staying online, each away from its default (listen and
  // json stay off, follow is on), so that a key shows what it changes. No
  // password file: the password above is the one that counts.
  s.from = {11, 12};
  s.follow = true;
  s.to = 13;
  s.retry_connect = 14;
  s.keep_alive = std::chrono::milliseconds(2500);
  s.config_file = "old.rc";
  return s;
}

// One token and its outcome. The change is a plain function pointer, which is why the lambdas in
// the table capture nothing. The reason is a fragment to be found in the refusal, not its whole
// text, so a row may quote just the part that matters to it.
struct TokenCase {
  std::string token;
  void (*change)(SenderSettings&);  // what the token does to the settings
  const char* reason_fragment;      // nullptr: accepted
};

// GoogleTest finds this function by the argument's type and uses it to print a failing parameter.
// Without it the struct would be shown as raw bytes.
void PrintTo(const TokenCase& c, std::ostream* os) { *os << '"' << c.token << '"'; }

// For tokens that are refused or ignored, so that the comparison shows nothing was written. It
// also serves tokens that set what filled_settings already holds: LISTEN=no and JSON=no find these
// off, and Follow=yes finds it on.
void no_change(SenderSettings&) {}

// Holds no state; it ties the table below to the one test body, which runs once for each row.
class ConfigToken : public ::testing::TestWithParam<TokenCase> {};

TEST_P(ConfigToken, ChangesExactlyItsField) {
  const TokenCase& c = GetParam();
  SenderSettings actual = filled_settings();
  SenderSettings expected = filled_settings();
  // The expected result is stated by the row in plain assignments and does not go through the code
  // under test.
  c.change(expected);

  // The return value is empty when the token was taken or ignored, and holds the reason when its
  // value was refused.
  const auto refused = apply_config_token(actual, c.token);

  // Accepted covers ignored tokens too: an unknown key such as uidx=5 and a text without "=" give
  // no refusal, they just change nothing.
  if (c.reason_fragment == nullptr) {
    EXPECT_EQ(refused, std::nullopt);
  } else {
    // ASSERT rather than EXPECT, because the next line dereferences the optional and must not run
    // when it is empty.
    ASSERT_TRUE(refused.has_value());
    EXPECT_NE(refused->find(c.reason_fragment), std::string::npos) << *refused;
  }
  // Compared after a refusal as well: a bad value must leave the earlier one in place, not a
  // half-written field.
  EXPECT_TRUE(same_settings(actual, expected));
}

// As long as a password may be. It stands at namespace scope so that the lambda in the table can
// use it without a capture.
const std::string kElevenChars = "abcdefghijk";

// Where a refusal names the key, it does so as it was typed, which is why rows with IcqHost, UID
// and Listen look for that spelling. Several numbers are chosen to wrap: 4294967301 is 5 modulo
// 2^32 and 4294967299 is 3, so a parser that cut the number to 32 bits before checking its range
// would accept them.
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
                    // Naming a URL also enables it; the field starts at 0 in the filled settings,
                    // so the change is visible.
                    s.url_enabled = 1;
                  },
                  nullptr},
        TokenCase{"URL==",
                  [](SenderSettings& s) {
                    // The first "=" ends the key and the second one is the whole value.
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
                    // The host and the mark that it was named change together. The refused icqhost
                    // rows below use no_change, so they must leave both alone.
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
                    // The colons of a bare address are not taken for a separator before a port;
                    // the text is stored as it stands.
                    s.server_host = "::1";
                    s.server_named = true;
                  },
                  nullptr},
        TokenCase{"icqhost=[2001:db8::7]",
                  [](SenderSettings& s) {
                    // The brackets serve the notation and are not part of the host. server_text
                    // puts them back when the server is shown with its port.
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
                    // An empty host still counts as named, because the key itself was given.
                    s.server_host = "";
                    s.server_named = true;
                  },
                  nullptr},
        TokenCase{"icqhost=host:5000",
                  [](SenderSettings& s) {
                    // This key splits off no port: the colon and the 5000 stay in the host.
                    // parse_server_address, tested further down, does split such a text.
                    s.server_host = "host:5000";
                    s.server_named = true;
                  },
                  nullptr},
        // Confirmed mode: yes or no, nothing else.
        TokenCase{"confirm=yes", [](SenderSettings& s) { s.confirm = true; }, nullptr},
        TokenCase{"CONFIRM=no", [](SenderSettings& s) { s.confirm = false; }, nullptr},
        TokenCase{"confirm=1", no_change, "yes or no"}, TokenCase{"confirm=", no_change, "confirm"},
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
                    // Both fields move here. The koi8-r row above shows the mark alone, as that
                    // charset is the one the settings start with.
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
        TokenCase{"password=a=b", [](SenderSettings& s) { set_password(s, "a=b"); }, nullptr},
        // Staying online: yes or no, as confirm= takes them.
        TokenCase{"listen=yes", [](SenderSettings& s) { s.listen = true; }, nullptr},
        TokenCase{"LISTEN=no", no_change, nullptr},
        TokenCase{"listen=YES", no_change, "Invalid value for listen: YES (yes or no)"},
        TokenCase{"listen=1", no_change, "Invalid value for listen: 1 (yes or no)"},
        TokenCase{"Listen=", no_change, "Invalid value for Listen:  (yes or no)"},
        TokenCase{"follow=no", [](SenderSettings& s) { s.follow = false; }, nullptr},
        TokenCase{"Follow=yes", no_change, nullptr},
        TokenCase{"follow=true", no_change, "Invalid value for follow: true (yes or no)"},
        TokenCase{"json=yes", [](SenderSettings& s) { s.json = true; }, nullptr},
        TokenCase{"JSON=no", no_change, nullptr},
        TokenCase{"json=on", no_change, "Invalid value for json: on (yes or no)"},
        // The senders shown: UINs separated by single commas, nothing else.
        TokenCase{"from=1001", [](SenderSettings& s) { s.from = {1001}; }, nullptr},
        TokenCase{"FROM=1,2147483647,42",
                  [](SenderSettings& s) {
                    // The list keeps the order in which it was written; it is not sorted.
                    // 2147483647 is the largest UIN accepted, and one more is refused further
                    // down.
                    s.from = {1, 2147483647, 42};
                  },
                  nullptr},
        TokenCase{"from=0001001", [](SenderSettings& s) { s.from = {1001}; }, nullptr},
        TokenCase{"from=1001,", no_change,
                  "Invalid value for from: 1001, (UINs from 1 to 2147483647, separated by "
                  "commas, without blanks)"},
        TokenCase{"from=", no_change, "Invalid value for from:  (UINs"},
        TokenCase{"from=,1001", no_change, "from: ,1001 (UINs"},
        TokenCase{"from=1001,,1002", no_change, "from: 1001,,1002 (UINs"},
        TokenCase{"from=1001, 1002", no_change, "from: 1001, 1002 (UINs"},
        TokenCase{"from=1001;1002", no_change, "from: 1001;1002 (UINs"},
        TokenCase{"from=0", no_change, "from: 0 (UINs"},
        TokenCase{"from=1001,0", no_change, "from: 1001,0 (UINs"},
        TokenCase{"from=2147483648", no_change, "from: 2147483648 (UINs"},
        TokenCase{"from=4294968297", no_change, "from: 4294968297 (UINs"},  // 1001 mod 2^32
        TokenCase{"from=99999999999999999999", no_change, "from: 9999"},
        TokenCase{"from=-5", no_change, "from: -5 (UINs"},
        TokenCase{"from=+5", no_change, "from: +5 (UINs"},
        TokenCase{"from=12abc", no_change, "from: 12abc (UINs"},
        // The one recipient of --follow's lines.
        TokenCase{"to=100001", [](SenderSettings& s) { s.to = 100001; }, nullptr},
        TokenCase{"TO=2147483647", [](SenderSettings& s) { s.to = 2147483647; }, nullptr},
        TokenCase{"to=0", no_change, "Invalid value for to: 0 (a UIN from 1 to 2147483647)"},
        TokenCase{"to=", no_change, "Invalid value for to:  (a UIN"},
        TokenCase{"to=1,2", no_change, "to: 1,2 (a UIN"},
        TokenCase{"to=2147483648", no_change, "to: 2147483648 (a UIN"},
        TokenCase{"to= 5", no_change, "to:  5 (a UIN"},
        // Attempts to reconnect: 0 to 1000000.
        TokenCase{"retry_connect=0", [](SenderSettings& s) { s.retry_connect = 0; }, nullptr},
        TokenCase{"Retry_Connect=1000000",
                  [](SenderSettings& s) { s.retry_connect = kMaxRetryConnect; }, nullptr},
        TokenCase{"retry_connect=1000001", no_change,
                  "Invalid value for retry_connect: 1000001 (attempts from 0 to 1000000)"},
        TokenCase{"retry_connect=-1", no_change, "retry_connect: -1 (attempts"},
        TokenCase{"retry_connect=", no_change, "retry_connect:  (attempts"},
        TokenCase{"retry_connect=1.5", no_change, "retry_connect: 1.5 (attempts"},
        TokenCase{"retry_connect=4294967299", no_change, "retry_connect: 4294967299"},
        // The keep-alive interval: 1 to 300 seconds.
        TokenCase{"keep_alive=1", [](SenderSettings& s) { s.keep_alive = std::chrono::seconds(1); },
                  nullptr},
        TokenCase{"Keep_Alive=300",
                  [](SenderSettings& s) { s.keep_alive = std::chrono::seconds(300); }, nullptr},
        TokenCase{"keep_alive=0.5", no_change,
                  "Invalid keep-alive for keep_alive: 0.5 (seconds from 1 to 300, at most three "
                  "decimals)"},
        TokenCase{"keep_alive=300.001", no_change, "keep_alive: 300.001"},
        TokenCase{"keep_alive=", no_change, "keep_alive: "},
        // A password file drops the password given before it, which the file
        // replaces once every setting is applied.
        TokenCase{"password_file=/home/me/pw",
                  [](SenderSettings& s) {
                    set_password(s, "");
                    // Applying the token stores just the name. The file need not exist for this
                    // row; reading it is left to load_settings.
                    s.password_file = "/home/me/pw";
                  },
                  nullptr},
        TokenCase{"PASSWORD_FILE=a=b",
                  [](SenderSettings& s) {
                    set_password(s, "");
                    // As with other values, a second "=" belongs to the file name.
                    s.password_file = "a=b";
                  },
                  nullptr},
        TokenCase{"password_file=", no_change,
                  "Invalid value for password_file: a file name is needed"},
        // The command line's spellings are no keys; --config has none.
        TokenCase{"retry-connect=5", no_change, nullptr},
        TokenCase{"keep-alive=5", no_change, nullptr},
        TokenCase{"password-file=pw", no_change, nullptr},
        TokenCase{"config=other.rc", no_change, nullptr}),
    [](const ::testing::TestParamInfo<TokenCase>& info) {
      // The index comes first to keep names unique, since replacing characters can make two tokens
      // alike: from=-5 and from=+5 both turn into from__5.
      std::string name = std::to_string(info.index) + "_";
      for (char c : info.param.token) {
        // GoogleTest takes letters, digits and underscores in a test name, so everything else
        // becomes "_", the zero byte included. Writing the ranges out keeps the result free of the
        // locale. At index 0, uid=5 becomes 0_uid_5.
        name +=
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ? c : '_';
      }
      return name;
    });

TEST(ConfigPassword, TooLongIsRefusedWithoutShowingItOrStoringIt) {
  // The first has 12 characters, one more than fits, and the second 31, so both the edge and a
  // clear excess are covered.
  const std::string cases[] = {"secretpass12", "averyveryverylongsecretpassword"};
  for (const auto& password : cases) {
    // The trace gives the length instead of the text, so that a failing run does not print the
    // password itself.
    SCOPED_TRACE("a password of " + std::to_string(password.size()) + " characters");
    SenderSettings actual = filled_settings();
    const auto refused = apply_config_token(actual, "password=" + password);
    ASSERT_TRUE(refused.has_value());
    // The refusal must leave the password out and still say something.
    EXPECT_FALSE(refused->empty());
    EXPECT_EQ(refused->find(password), std::string::npos) << "the refusal shows the password";
    // Nor its first 11 characters.
    EXPECT_EQ(refused->find(password.substr(0, kMaxPassword)), std::string::npos)
        << "the refusal shows the password";
    // Written as EXPECT_TRUE of a comparison because EXPECT_EQ would print both passwords when it
    // fails.
    EXPECT_TRUE(password_of(actual) == password_of(filled_settings())) << "the password changed";
    EXPECT_TRUE(same_settings(actual, filled_settings()));
  }
}

TEST(ConfigSequence, LaterTokenOfTheSameKeyWins) {
  // The tokens go one after another into the same settings, and change describes the state at the
  // end, not the single steps.
  struct Sequence {
    std::vector<std::string> tokens;
    void (*change)(SenderSettings&);
  };
  // Rows repeat a key, sometimes in another letter case, or set password and password_file in
  // turn, as those two replace each other. Where the second value is refused the first must
  // survive: wait=200 is beyond the limit of 120 seconds, so the quiet period stays at 1 second.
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
         // icqhost and Icqhost are one key, so the second value replaces the first.
         s.server_host = "b";
         s.server_named = true;
       }},
      {{"confirm=yes", "confirm=no"}, [](SenderSettings& s) { s.confirm = false; }},
      {{"confirm=yes", "confirm=perhaps"}, [](SenderSettings& s) { s.confirm = true; }},
      {{"wait=1", "wait=200"}, [](SenderSettings& s) { s.quiet_period = std::chrono::seconds(1); }},
      {{"listen=yes", "listen=no"}, [](SenderSettings& s) { s.listen = false; }},
      {{"json=yes", "json=maybe"}, [](SenderSettings& s) { s.json = true; }},
      {{"from=1,2", "from=3"}, [](SenderSettings& s) { s.from = {3}; }},
      {{"from=1,2", "from=3,"},
       [](SenderSettings& s) {
         // The comma at the end refuses the whole list: the 3 in front of it is not stored, and
         // the earlier list is neither emptied nor added to.
         s.from = {1, 2};
       }},
      {{"to=5", "to=0"}, [](SenderSettings& s) { s.to = 5; }},
      {{"keep_alive=5", "keep_alive=0"},
       [](SenderSettings& s) { s.keep_alive = std::chrono::seconds(5); }},
      // The last of the password settings wins.
      {{"password=first", "password_file=/pw"},
       [](SenderSettings& s) {
         // Empty rather than "first", and also not the password that filled_settings put there.
         set_password(s, "");
         s.password_file = "/pw";
       }},
      {{"password_file=/pw", "password=x"}, [](SenderSettings& s) { set_password(s, "x"); }},
      {{"password_file=/pw", "password="}, [](SenderSettings& s) { set_password(s, ""); }},
      {{"password_file=/a", "password_file=/b"},
       [](SenderSettings& s) {
         // The first password_file token already emptied the password; the second one replaces
         // just the name.
         set_password(s, "");
         s.password_file = "/b";
       }},
      // A refused password leaves the file named before it.
      {{"password_file=/pw", "password=muchtoolongpw"},
       [](SenderSettings& s) {
         // "muchtoolongpw" has 13 characters. Its refusal must come before anything is changed, or
         // it would drop the file name the way an accepted password does.
         set_password(s, "");
         s.password_file = "/pw";
       }},
  };
  for (const auto& sequence : sequences) {
    std::string trace;
    for (const auto& token : sequence.tokens) trace += token + " ";
    // The tokens joined by blanks identify the row when its comparison fails.
    SCOPED_TRACE(trace);
    SenderSettings actual = filled_settings();
    SenderSettings expected = filled_settings();
    sequence.change(expected);
    // The return values are left aside on purpose: some rows contain a refused token, and what
    // counts here is what the settings hold after the last one.
    for (const auto& token : sequence.tokens) apply_config_token(actual, token);
    EXPECT_TRUE(same_settings(actual, expected));
  }
}

// A text of seconds and the milliseconds it must give; -1: refused.
struct SecondsCase {
  const char* text;
  // A negative number can mark a refusal because none of the parsers accepts a negative time.
  long long milliseconds;
};

// Works for a parser that returns an optional duration counted in milliseconds.
// parse_quiet_period, parse_run_timeout and parse_keep_alive share it, so their tables differ in
// ranges and not in the way they are checked.
template <typename Parse>
void expect_parsed(Parse parse, std::initializer_list<SecondsCase> cases) {
  for (const SecondsCase& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    const auto parsed = parse(c.text);
    if (c.milliseconds < 0) {
      // The streamed part is evaluated when the check fails, and then the optional does hold a
      // value, so the dereference is valid.
      EXPECT_FALSE(parsed.has_value()) << parsed->count();
    } else {
      // ASSERT returns from this helper and not from the test that called it: the remaining rows
      // are skipped, but the caller carries on with its next statement.
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(parsed->count(), c.milliseconds);
      // Round trip through the text form: "1.5" gives 1500, seconds_text writes 1500 as "1.5", and
      // parsing that gives 1500 again. The text itself may change on the way, as "007" comes back
      // as "7", so the durations are compared and not the strings.
      EXPECT_EQ(parse(seconds_text(*parsed)), parsed) << "not read back as written";
    }
  }
}

// Seconds with at most three decimals, 0 to 120: nothing is rounded or cut
// without notice, and nothing outside the range gets through.
TEST(QuietPeriod, ParsesSecondsWithDecimalsWithinTheRange) {
  // Digits on one side of the point are enough, so ".5" and "1." pass while "." alone does not. A
  // fourth decimal is refused rather than rounded, as in "1.2345". "120.001" would be 120001
  // milliseconds, one above the limit.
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
  // The smallest time-out is one millisecond. "0.000" is refused like "0", so the value is checked
  // and not the way it is written. At the top, 86400 seconds are 86400000 milliseconds, and one
  // millisecond more is refused.
  expect_parsed(parse_run_timeout,
                {
                    {"60", 60000}, {"0.001", 1},   {"0.25", 250},     {"86400", 86400000},
                    {"1.5", 1500}, {"0", -1},      {"0.000", -1},     {"86400.001", -1},
                    {"-1", -1},    {"", -1},       {"1.0001", -1},    {"1e3", -1},
                    {"99999999999999999999", -1},
                });
  // These lines fix the exact text, which the round trip above leaves open: trailing zeros go, the
  // point goes with them when nothing follows it, and small values are filled with zeros, so 7
  // milliseconds are "0.007".
  EXPECT_EQ(seconds_text(std::chrono::milliseconds(1500)), "1.5");
  EXPECT_EQ(seconds_text(std::chrono::milliseconds(60000)), "60");
  EXPECT_EQ(seconds_text(std::chrono::milliseconds(7)), "0.007");
}

// The keep-alive interval: written as the quiet period, 1 to 300 seconds.
TEST(KeepAlive, ParsesSecondsFromOneToFiveMinutes) {
  // Both ends are tried to the millisecond: 0.999 and 300.001 are refused, while 1 and 299.999
  // pass. The decimals therefore take part in the range check and are not cut off before it.
  expect_parsed(parse_keep_alive, {
                                      {"1", 1000},
                                      {"1.000", 1000},
                                      {"2.5", 2500},
                                      {"60", 60000},
                                      {"300", 300000},
                                      {"299.999", 299999},
                                      {"0.999", -1},
                                      {"0", -1},
                                      {"300.001", -1},
                                      {"301", -1},
                                      {"", -1},
                                      {"-1", -1},
                                      {"1.0001", -1},
                                      {"1e2", -1},
                                      {"99999999999999999999", -1},
                                  });
  SenderSettings s;
  // With no interval set the default is a minute. Below, the interval that was set is returned as
  // it is.
  EXPECT_EQ(s.keep_alive_or_default(), std::chrono::seconds(60));
  s.keep_alive = std::chrono::seconds(5);
  EXPECT_EQ(s.keep_alive_or_default(), std::chrono::seconds(5));
}

// The list of senders holds at most kMaxFromSenders UINs; a longer one is
// refused whole, without being echoed.
TEST(ConfigFrom, HoldsAtMostTheBoundOfSenders) {
  std::string list;
  for (std::size_t i = 1; i <= kMaxFromSenders; ++i) {
    // No comma goes before the first UIN, because an empty item would refuse the list for another
    // reason than its length. The UINs run from 100001 to 101000, all different, so the first and
    // the last can be recognised afterwards.
    list += (i == 1 ? "" : ",") + std::to_string(100000 + i);
  }
  SenderSettings most = filled_settings();
  ASSERT_EQ(apply_config_token(most, "from=" + list), std::nullopt);
  // Must hold before front and back are called, which have no defined result on an empty list.
  ASSERT_EQ(most.from.size(), kMaxFromSenders);
  EXPECT_EQ(most.from.front(), 100001);
  // The cast makes both sides a signed 32-bit number, so that the comparison does not mix signed
  // and unsigned.
  EXPECT_EQ(most.from.back(), static_cast<std::int32_t>(100000 + kMaxFromSenders));

  SenderSettings beyond = filled_settings();
  // One UIN more than the bound. The 5 is valid by itself, so the count is the one reason left to
  // refuse the list.
  const auto refused = apply_config_token(beyond, "from=" + list + ",5");
  ASSERT_TRUE(refused.has_value());
  // The full text is compared, which also shows that the thousand UINs are not repeated in it.
  EXPECT_EQ(*refused, "Invalid value for from: more than 1000 UINs");
  EXPECT_TRUE(same_settings(beyond, filled_settings()));
}

// Confirmed mode is bounded unless told otherwise: a minute and a second
// per message; the default mode only when told.
TEST(RunTimeout, EachModeHasItsDefault) {
  SenderSettings s;
  // In the default mode the number of messages plays no part: without a time-out of its own the
  // run has none.
  EXPECT_EQ(s.timeout_or_default(100), std::nullopt);
  s.confirm = true;
  EXPECT_EQ(s.timeout_or_default(0), std::chrono::seconds(60));
  // 60 seconds plus one for each of the 100 messages makes 160. With no messages, as in the line
  // above, the 60 remain.
  EXPECT_EQ(s.timeout_or_default(100), std::chrono::seconds(160));
  s.timeout = std::chrono::seconds(5);
  // A time-out that was set replaces the calculated one whole: it is 5 seconds and not 5 plus 100.
  // The last check shows the same with confirmed mode off.
  EXPECT_EQ(s.timeout_or_default(100), std::chrono::seconds(5));
  s.confirm = false;
  EXPECT_EQ(s.timeout_or_default(100), std::chrono::seconds(5));
}

TEST(ServerAddress, SplitsHostAndPortOrRefuses) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    // Zero is free to mean this because a written port of 0 is refused, as host:0 and [::1]:0
    // show.
    int port;          // 0: no port given
  };
  // Without brackets the number of colons decides: one separates host and port, more make the
  // whole text the host, and even a:b:c passes that way unchecked. Inside brackets the text must
  // be an IPv6 address. Leading zeros in a port are taken to a point: 04000 gives 4000, but the
  // nine digits of 000004000 are refused although their value would fit.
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
      // A refused text has no host or port to compare, so the row ends here.
      continue;
    }
    // Stops the whole test when it fails, since the lines below read through the optional.
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(address->host, c.host);
    if (c.port == 0) {
      // No port must be told apart from a port filled in: the caller is the one to supply the
      // settings' port, so the parser must not put a default here.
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
  // The two general forms differ in what may stand before the port; the third text is kept for a
  // bracket that is opened and not closed.
  const std::string host_or_port = "host, or host:port with a port from 1 to 65535";
  const std::string bracketed =
      "[IPv6 address], or [IPv6 address]:port with a port from 1 to 65535";
  const std::string unclosed = "the ] that closes the IPv6 address is missing";
  // Rows point to the strings above, which live as long as the table does. The first character
  // picks the family: "::1]:4000" holds a closing bracket but opens none, so it gets the plain
  // rule. "[::1:4000" ends in what looks like a port, yet the missing bracket is what gets named.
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
  // host is what the settings hold, normally without brackets, and shown is the text for a line of
  // output.
  struct Case {
    const char* host;
    int port;
    const char* shown;
  };
  // The row with ::1:4000 shows why the brackets are needed: without them the text would end in
  // :4000:4000 and nobody could tell address from port. The function formats and does not judge,
  // so an empty host gives ":4000", which parse_server_address would refuse.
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
  // Covers hosts with and without a port, in both bracket forms. For "::1:4000" the first split
  // gives no port, the text becomes "[::1:4000]:4000", and the second split gives the same host
  // with port 4000.
  for (const char* text : {"127.0.0.1:1", "icq.example.net:4000", "[::1]:4000",
                           "[2001:db8::7]:65535", "::1:4000", "[::1]"}) {
    SCOPED_TRACE(text);
    const auto address = parse_server_address(text);
    ASSERT_TRUE(address.has_value());
    // Stands in for the port of the settings when the text names none, as server_text needs a
    // number.
    const int port = address->port.value_or(4000);
    const auto again = parse_server_address(server_text(address->host, port));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->host, address->host);
    EXPECT_EQ(again->port, port);
  }
}

// --- The command line --------------------------------------------------------

// The arguments after the program's name, as getopt takes them.
class ArgumentList {
 public:
  // Starts with a program name, since getopt takes the first entry for that and begins with the
  // second.
  explicit ArgumentList(const std::vector<std::string>& args) : words_{"dovetel"} {
    words_.insert(words_.end(), args.begin(), args.end());
    // Pointers are taken after the last word is in. Adding a word could move the strings, and a
    // short string keeps its characters inside the object, so earlier pointers would be left
    // dangling.
    for (std::string& word : words_) pointers_.push_back(word.data());
    // argv ends in a null pointer, as it does for main. This entry is not part of argc, which
    // counts the words.
    pointers_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words_.size()); }
  // Hands out pointers that can be written through, because getopt may reorder the arguments. The
  // object must outlive the parse, since an option's value points into words_.
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> words_;
  // Points into words_ of the same object. A copy would carry pointers to the strings of the
  // original, so pass this class by reference.
  std::vector<char*> pointers_;
};

// The counterpart of TokenCase for whole argument lists. Unlike the fragment there, info is
// compared in full, so a changed wording fails here.
struct OptionCase {
  std::vector<std::string> args;
  void (*change)(SenderSettings&);  // what the options do to the settings
  const char* info;                 // the usage text's reason; nullptr: accepted
};

void PrintTo(const OptionCase& c, std::ostream* os) {
  // Quotes around each argument make an empty one visible, as in the rows that pass "" for a file
  // name.
  for (const auto& a : c.args) *os << '"' << a << "\" ";
}

// The filled settings with --follow off, so that turning it on shows.
SenderSettings command_line_base() {
  SenderSettings s = filled_settings();
  s.follow = false;
  return s;
}

class CommandLineOption : public ::testing::TestWithParam<OptionCase> {};

TEST_P(CommandLineOption, ChangesExactlyItsField) {
  // The steps are those of the token test, with a list of arguments in place of one token.
  const OptionCase& c = GetParam();
  SenderSettings actual = command_line_base();
  SenderSettings expected = command_line_base();
  c.change(expected);
  ArgumentList args(c.args);
  // opterr is a global of getopt, so the value found is kept and put back for whatever runs later
  // in this process.
  const int report = opterr;
  opterr = 0;  // getopt's own diagnostic is the program tests' matter
  // getopt also keeps its position in the global optind. Nothing here resets it, so rows that run
  // in one process rely on parse_command_line to begin a new scan.
  const auto end = parse_command_line(actual, args.argc(), args.argv());
  // Put back before the checks, because a failing ASSERT leaves the function at once.
  opterr = report;
  if (c.info == nullptr) {
    EXPECT_FALSE(end.has_value()) << end->info;
  } else {
    ASSERT_TRUE(end.has_value());
    // An end of the command line can be of more than one kind. A wrong option must give the kind
    // that leads to the usage text.
    EXPECT_EQ(end->kind, CommandLineEnd::Kind::usage);
    EXPECT_EQ(end->info, c.info);
  }
  // After a refusal this also shows what had been applied before it: the row "--listen --from x"
  // expects listen to stay on.
  EXPECT_TRUE(same_settings(actual, expected));
}

// Two sorts of refusal appear. "Wrong parameters" stands for an option given a value it does not
// take, or lacking one it needs. A value that is present but bad gets a text naming the option as
// it was typed, so the same setting is called -t in one row and --to in another.
INSTANTIATE_TEST_SUITE_P(
    StayingOnline, CommandLineOption,
    ::testing::Values(
        OptionCase{{"--listen"}, [](SenderSettings& s) { s.listen = true; }, nullptr},
        OptionCase{{"--follow"}, [](SenderSettings& s) { s.follow = true; }, nullptr},
        OptionCase{{"--json"}, [](SenderSettings& s) { s.json = true; }, nullptr},
        // Options without a value take none.
        OptionCase{{"--listen=yes"}, no_change, "Wrong parameters"},
        OptionCase{{"--json=no"}, no_change, "Wrong parameters"},
        OptionCase{{"--from", "1001,1002"},
                   [](SenderSettings& s) {
                     // The list is one argument of its own here; the next row joins it to the
                     // option with "=". Both forms must work.
                     s.from = {1001, 1002};
                   },
                   nullptr},
        OptionCase{{"--from=7"}, [](SenderSettings& s) { s.from = {7}; }, nullptr},
        OptionCase{{"--from", "1001,"},
                   no_change,
                   "Invalid value for --from: 1001, (UINs from 1 to 2147483647, separated by "
                   "commas, without blanks)"},
        // The options before the refused one are applied.
        OptionCase{{"--listen", "--from", "x"},
                   [](SenderSettings& s) { s.listen = true; },
                   "Invalid value for --from: x (UINs from 1 to 2147483647, separated by commas, "
                   "without blanks)"},
        OptionCase{{"--from"}, no_change, "Wrong parameters"},
        OptionCase{{"--to", "100001"}, [](SenderSettings& s) { s.to = 100001; }, nullptr},
        OptionCase{{"-t", "100001"}, [](SenderSettings& s) { s.to = 100001; }, nullptr},
        OptionCase{{"-t100001"}, [](SenderSettings& s) { s.to = 100001; }, nullptr},
        OptionCase{{"-t", "0"}, no_change, "Invalid value for -t: 0 (a UIN from 1 to 2147483647)"},
        OptionCase{
            {"--to", "1,2"}, no_change, "Invalid value for --to: 1,2 (a UIN from 1 to 2147483647)"},
        OptionCase{{"-t"}, no_change, "Wrong parameters"},
        OptionCase{
            {"--retry-connect", "0"}, [](SenderSettings& s) { s.retry_connect = 0; }, nullptr},
        OptionCase{{"--retry-connect", "1000000"},
                   [](SenderSettings& s) { s.retry_connect = 1000000; },
                   nullptr},
        OptionCase{{"--retry-connect", "1000001"},
                   no_change,
                   "Invalid value for --retry-connect: 1000001 (attempts from 0 to 1000000)"},
        OptionCase{{"--retry-connect", ""},
                   no_change,
                   "Invalid value for --retry-connect:  (attempts from 0 to 1000000)"},
        OptionCase{{"--keep-alive", "30"},
                   [](SenderSettings& s) { s.keep_alive = std::chrono::seconds(30); },
                   nullptr},
        OptionCase{{"--keep-alive", "0.999"},
                   no_change,
                   "Invalid keep-alive for --keep-alive: 0.999 (seconds from 1 to 300, at most "
                   "three decimals)"},
        OptionCase{{"--config", "/etc/other.rc"},
                   [](SenderSettings& s) { s.config_file = "/etc/other.rc"; },
                   nullptr},
        OptionCase{{"--config", ""}, no_change, "--config needs a file name"},
        // The abbreviations that were the older options' alone still are;
        // longer ones of the new options are theirs.
        OptionCase{{"--t", "5"},
                   [](SenderSettings& s) { s.timeout = std::chrono::seconds(5); },
                   nullptr},
        OptionCase{{"--c", "utf-8"},
                   [](SenderSettings& s) {
                     // --config begins with the same letter, so getopt_long's own matching would
                     // find --c ambiguous. In the same way --t must go on meaning the time-out
                     // although --to exists, while --con is long enough to mean --config.
                     s.charset = TextEncoding::utf8;
                     s.charset_named = true;
                   },
                   nullptr},
        OptionCase{{"--con", "/etc/other.rc"},
                   [](SenderSettings& s) { s.config_file = "/etc/other.rc"; },
                   nullptr},
        // The last of the password settings wins; a password file drops the
        // password given before it.
        OptionCase{{"--password-file", "/home/me/pw"},
                   [](SenderSettings& s) {
                     // The base settings hold a password, so a missing clear would show up here.
                     set_password(s, "");
                     s.password_file = "/home/me/pw";
                   },
                   nullptr},
        OptionCase{{"--password-file", ""}, no_change, "--password-file needs a file name"},
        OptionCase{{"-p", "newpass", "--password-file", "/pw"},
                   [](SenderSettings& s) {
                     // -p was valid and already stored when the file option came; it is dropped
                     // again, and neither "newpass" nor the base password remains.
                     set_password(s, "");
                     s.password_file = "/pw";
                   },
                   nullptr},
        OptionCase{{"--password-file", "/pw", "-p", "newpass"},
                   [](SenderSettings& s) { set_password(s, "newpass"); },
                   nullptr},
        OptionCase{{"--password-file", "/pw", "-p", "muchtoolongpw"},
                   [](SenderSettings& s) {
                     // The options are applied from left to right, so the file name is in place
                     // when -p is refused, and the refusal must not undo it.
                     set_password(s, "");
                     s.password_file = "/pw";
                   },
                   "The password must not be longer than 11 characters"},
        OptionCase{{"--listen", "--follow", "--json", "-t", "5", "--retry-connect", "3",
                    "--keep-alive", "10", "-f", "-"},
                   [](SenderSettings& s) {
                     // Many options in one call, to show that they do not disturb one another.
                     // follow is off in the base, so its change counts as well.
                     s.listen = true;
                     s.follow = true;
                     s.json = true;
                     s.to = 5;
                     s.retry_connect = 3;
                     s.keep_alive = std::chrono::seconds(10);
                     // The lone "-" is the value of -f and not an option; the settings keep it as
                     // it stands.
                     s.message_file = "-";
                   },
                   nullptr}),
    [](const ::testing::TestParamInfo<OptionCase>& info) {
      // The index keeps names apart even where two argument lists come out alike after the
      // replacement below. Words are joined by "_", so an empty argument adds just that one
      // character.
      std::string name = std::to_string(info.index);
      for (const auto& arg : info.param.args) {
        name += '_';
        for (char c : arg) {
          name +=
              (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ? c : '_';
        }
      }
      return name;
    });

// --- load_settings: the files and the options together -------------------------

// What one load_settings printed and gave.
struct LoadResult {
  // Empty when load_settings gives the run nothing to go on with; status then tells how the
  // program should end.
  std::optional<SenderSettings> settings;
  int status = 0;
  // Kept apart from err because the tests check where a line goes: files refused by their rights
  // or owner are reported on the output, files that cannot be opened on the error output.
  std::string out;
  std::string err;
};

// A home directory of its own, and the files a test puts in it.
class LoadSettings : public ::testing::Test {
 protected:
  // Writes `name` in the home directory with the text, then gives it the
  // mode; its path.
  std::string write_private(const std::string& name, const std::string& text, mode_t mode = 0600) {
    const std::string path = home.file(name);
    // The stream is a temporary, so it is flushed and closed at the end of this statement. The
    // text is on file before the mode is changed and before a test loads it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    // chmod sets the exact mode, where a mode given at creation would be narrowed by the umask. It
    // comes after the writing because a write may clear the set-user-ID and set-group-ID bits,
    // which some tests need.
    EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
    return path;
  }
  std::string write_rc(const std::string& text, mode_t mode = 0600) {
    // config_name is the name under which load_settings looks in the home directory, so the file
    // is found without --config.
    return write_private(config_name, text, mode);
  }
  LoadResult load(const std::vector<std::string>& args, const std::string& home_path) {
    // A new console for each call, so that the lines returned belong to this one run even when a
    // test loads several times in a loop.
    Console console;
    ArgumentList list(args);
    LoadedSettings loaded = load_settings(list.argc(), list.argv(), home_path, console);
    // The settings are moved out and the status is read from the same object, which the move of
    // one member leaves untouched. The console's text is copied before the console goes.
    return {std::move(loaded.settings), loaded.status, console.out_text(), console.err_text()};
  }
  LoadResult load(const std::vector<std::string>& args) { return load(args, home.path()); }

  // GoogleTest builds a new fixture for every test, so files written by one test are not met by
  // the next.
  TempDir home{"dovetel-settings"};
};

// Whether the run's lines show any of the passwords.
::testing::AssertionResult shows_no_password(const LoadResult& result,
                                             std::initializer_list<const char*> passwords) {
  for (const char* password : passwords) {
    // Looks for the password anywhere within a line. An empty one would be found in every text, so
    // callers must list real fragments.
    if (result.out.find(password) != std::string::npos ||
        result.err.find(password) != std::string::npos) {
      return ::testing::AssertionFailure() << "a line shows the password " << password;
    }
  }
  return ::testing::AssertionSuccess();
}

// Accepted combinations of the staying-online settings: what they come to.
struct CombinationCase {
  // Also becomes the name of the test, so it has to be unique in the table and made of letters and
  // digits.
  const char* name;
  std::string config;  // after "uid=5 password=pw"
  std::vector<std::string> args;
  void (*change)(SenderSettings&);  // from the settings of the own UIN and password alone
};

void PrintTo(const CombinationCase& c, std::ostream* os) { *os << c.name; }

class AcceptedCombination : public LoadSettings,
                            public ::testing::WithParamInterface<CombinationCase> {};

TEST_P(AcceptedCombination, GivesTheSettings) {
  const CombinationCase& c = GetParam();
  // The row's text follows the own UIN and password, so these two need not be repeated and the
  // rest of the file is the row's alone.
  write_rc("uid=5 password=pw " + c.config);
  const LoadResult result = load(c.args);
  ASSERT_TRUE(result.settings.has_value()) << result.out << result.err;
  EXPECT_EQ(result.status, kExitSuccess);
  // Starts from the defaults and not from filled_settings, as load_settings has nothing else to
  // begin with. What a row does not mention must still be at its default.
  SenderSettings expected;
  expected.own_uin = 5;
  set_password(expected, "pw");
  c.change(expected);
  // config_file stays at its default in these rows: reading the file in the home directory does
  // not record a path there, naming one with --config does.
  EXPECT_TRUE(same_settings(*result.settings, expected));
}

// A setting may come from the file, from the command line or from both sides together, and the
// rows mix these. The row with "messages=" leaves message_file out of its change, because an empty
// name must come out the same as no name at all.
INSTANTIATE_TEST_SUITE_P(StayingOnline, AcceptedCombination,
                         ::testing::Values(
                             // --listen makes the message file optional; an empty name is none.
                             CombinationCase{"ListenWithoutMessageFile",
                                             "",
                                             {"--listen"},
                                             [](SenderSettings& s) { s.listen = true; }},
                             CombinationCase{"ListenFromTheFileWithAnEmptyMessagesKey",
                                             "listen=yes messages=",
                                             {},
                                             [](SenderSettings& s) { s.listen = true; }},
                             CombinationCase{"ListenWithAMessageFile",
                                             "",
                                             {"--listen", "-f", "m"},
                                             [](SenderSettings& s) {
                                               s.listen = true;
                                               s.message_file = "m";
                                             }},
                             CombinationCase{"FollowStandardInput",
                                             "",
                                             {"--follow", "-f", "-"},
                                             [](SenderSettings& s) {
                                               s.follow = true;
                                               s.message_file = "-";
                                             }},
                             CombinationCase{"FollowFromTheFile",
                                             "follow=yes messages=/var/log/alerts",
                                             {},
                                             [](SenderSettings& s) {
                                               s.follow = true;
                                               s.message_file = "/var/log/alerts";
                                             }},
                             CombinationCase{"FollowToOneRecipient",
                                             "",
                                             {"--follow", "-t", "100001", "-f", "-"},
                                             [](SenderSettings& s) {
                                               s.follow = true;
                                               s.to = 100001;
                                               s.message_file = "-";
                                             }},
                             CombinationCase{"ToFromTheFile",
                                             "follow=yes to=100001",
                                             {"-f", "-"},
                                             [](SenderSettings& s) {
                                               // Two keys from the file and one option from the
                                               // command line come together in one result; -f
                                               // overrides nothing here.
                                               s.follow = true;
                                               s.to = 100001;
                                               s.message_file = "-";
                                             }},
                             // --follow confirms its messages as -c does.
                             CombinationCase{"UnconfirmedWithFollow",
                                             "",
                                             {"--follow", "--unconfirmed", "left", "-f", "-"},
                                             [](SenderSettings& s) {
                                               s.follow = true;
                                               s.unconfirmed_file = "left";
                                               s.message_file = "-";
                                             }},
                             CombinationCase{"FromWithListen",
                                             "",
                                             {"--listen", "--from", "1,2"},
                                             [](SenderSettings& s) {
                                               s.listen = true;
                                               s.from = {1, 2};
                                             }},
                             CombinationCase{"FromAndListenFromTheFile",
                                             "listen=yes from=3",
                                             {},
                                             [](SenderSettings& s) {
                                               s.listen = true;
                                               s.from = {3};
                                             }},
                             CombinationCase{"RetryConnectWithListen",
                                             "",
                                             {"--listen", "--retry-connect", "0"},
                                             [](SenderSettings& s) {
                                               s.listen = true;
                                               // Zero attempts is a proper value, the lower end of
                                               // the range, and must arrive as given.
                                               s.retry_connect = 0;
                                             }},
                             CombinationCase{"RetryConnectAndKeepAliveWithFollow",
                                             "retry_connect=9 keep_alive=1",
                                             {"--follow", "-f", "-"},
                                             [](SenderSettings& s) {
                                               s.follow = true;
                                               // The keys are written with underscores in the file,
                                               // while the options for the same settings have
                                               // hyphens.
                                               s.retry_connect = 9;
                                               s.keep_alive = std::chrono::seconds(1);
                                               s.message_file = "-";
                                             }},
                             CombinationCase{"JsonAlone",
                                             "json=yes",
                                             {"-f", "m"},
                                             [](SenderSettings& s) {
                                               // json depends on neither listen nor follow.
                                               s.json = true;
                                               s.message_file = "m";
                                             }},
                             // The command line's --listen overrides listen=no, as -c confirm=no.
                             CombinationCase{"OptionOverridesListenNo",
                                             "listen=no",
                                             {"--listen"},
                                             [](SenderSettings& s) { s.listen = true; }}),
                         [](const auto& info) { return std::string(info.param.name); });

// Which password wins: the configuration file is applied first, then the
// command line, and the last password setting counts. "PW" stands for a
// password file holding "filepass", "MISSING" for one that does not exist:
// a file that does not win is not even opened.
struct PasswordSourceCase {
  // Serves as the test's name and describes the order of the two sources.
  const char* name;
  std::string config;  // after "uid=5 messages=-"
  std::vector<std::string> args;
  // The password expected in the settings at the end, whether it was written out or read from the
  // file.
  const char* password;
};

void PrintTo(const PasswordSourceCase& c, std::ostream* os) { *os << c.name; }

class PasswordSource : public LoadSettings,
                       public ::testing::WithParamInterface<PasswordSourceCase> {};

// Takes the text by value, so the row of the table keeps its placeholders, and returns the copy
// with real paths, known only once the test's directory exists.
std::string with_password_files(std::string text, const std::string& file,
                                const std::string& missing) {
  for (const auto& [name, value] : {std::pair<std::string, std::string>{"MISSING", missing},
                                    std::pair<std::string, std::string>{"PW", file}}) {
    // Replaces one occurrence in each round until none is left. Placeholder and path differ in
    // length, so the position is searched for again every time.
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name)) {
      text.replace(at, name.size(), value);
    }
  }
  return text;
}

TEST_P(PasswordSource, TheLastSettingWins) {
  const PasswordSourceCase& c = GetParam();
  const std::string file = write_private("pw", "filepass\n");
  // Just a name; no file is made. Trying to open it would end the load without settings, so a row
  // that mentions MISSING and still succeeds shows that the file was left alone.
  const std::string missing = home.file("no-such-pw");
  write_rc("uid=5 messages=- " + with_password_files(c.config, file, missing));
  std::vector<std::string> args;
  // The arguments carry placeholders too, also inside a joined one such as --password-file=PW.
  for (const auto& a : c.args) args.push_back(with_password_files(a, file, missing));
  const LoadResult result = load(args);
  ASSERT_TRUE(result.settings.has_value()) << result.out << result.err;
  // Reads the buffer as a C string, so the comparison stops at the terminating zero and leaves out
  // the padding.
  EXPECT_EQ(std::string(result.settings->password.data()), c.password);
  // The three passwords are searched for whichever of them won, since the losing ones must not be
  // printed either.
  EXPECT_TRUE(shows_no_password(result, {"filepass", "rcpass", "clipass"}));
}

// The two rows with both options show that order on the command line matters: -p after the file
// option wins and the missing file is not touched, while the file option after -p has its file
// read.
INSTANTIATE_TEST_SUITE_P(
    Cases, PasswordSource,
    ::testing::Values(
        PasswordSourceCase{
            "FileAfterPasswordInTheRcFile", "password=rcpass password_file=PW", {}, "filepass"},
        PasswordSourceCase{
            "PasswordAfterFileInTheRcFile", "password_file=MISSING password=rcpass", {}, "rcpass"},
        PasswordSourceCase{
            "OptionPOverTheRcFilesFile", "password_file=MISSING", {"-p", "clipass"}, "clipass"},
        PasswordSourceCase{"OptionFileOverTheRcFilesPassword",
                           "password=rcpass",
                           {"--password-file", "PW"},
                           "filepass"},
        PasswordSourceCase{"OptionFileOverTheRcFilesFile",
                           "password_file=MISSING",
                           {"--password-file", "PW"},
                           "filepass"},
        PasswordSourceCase{"OptionPAfterOptionFile",
                           "password=rcpass",
                           {"--password-file", "MISSING", "-p", "clipass"},
                           "clipass"},
        PasswordSourceCase{"OptionFileAfterOptionP",
                           "password=rcpass",
                           {"-p", "clipass", "--password-file", "PW"},
                           "filepass"},
        PasswordSourceCase{"OptionFileWithAnEqualsSign", "", {"--password-file=PW"}, "filepass"}),
    [](const auto& info) { return std::string(info.param.name); });

// The password is the file's first line, without its line feed and a
// carriage return right before it; refused when it is longer than -p
// takes, or holds a zero byte.
TEST_F(LoadSettings, PasswordFileGivesItsFirstLine) {
  struct Case {
    // A std::string and not a C string, because one row contains a zero byte. That row gives its
    // length, 10: four characters, the zero, four more and the line feed.
    std::string text;
    const char* password;  // nullptr: refused
    // Searched for in the output rather than compared, so a part of the line is enough.
    std::string info;      // the reason when refused
  };
  const std::string too_long = "The password must not be longer than 11 characters";
  // One carriage return goes with the line feed and no more: "abcdefghijk\r\r\n" keeps one, which
  // makes 12 characters and is too long. In "\r\nfilepass\n" the first line is empty, and the
  // second is not used in its place. Without a line feed a final carriage return is part of the
  // password.
  const Case cases[] = {
      {"filepass\n", "filepass", ""},
      {"filepass", "filepass", ""},
      {"filepass\r\n", "filepass", ""},
      {"filepass\nsecond line\n", "filepass", ""},
      {"filepass\r\nsecond line\r\n", "filepass", ""},
      {" blank pw \n", " blank pw ", ""},
      // A carriage return is dropped only before the line feed.
      {"file\rpass\n", "file\rpass", ""},
      {"filepass\r", "filepass\r", ""},
      {"abcdefghijk\n", "abcdefghijk", ""},
      {"abcdefghijk\r\n", "abcdefghijk", ""},
      {"abcdefghijk", "abcdefghijk", ""},
      {"abcdefghijkl\n", nullptr, too_long},
      {"abcdefghijkl", nullptr, too_long},
      {"abcdefghijk\r\r\n", nullptr, too_long},
      {std::string(100000, 'x') + "\n", nullptr, too_long},
      {std::string("pass\0zq9x\n", 10), nullptr, "holds a zero byte"},
      {"", nullptr, "no password supplied"},
      {"\n", nullptr, "no password supplied"},
      {"\r\nfilepass\n", nullptr, "no password supplied"},
  };
  // A valid password stands in the configuration file during all the rows. The rows that expect
  // "no password supplied" therefore show that an empty password file does not fall back to it.
  write_rc("uid=5 messages=- password=rcpass");
  for (const Case& c : cases) {
    // Cut to 40 characters, as one row is a hundred thousand long.
    SCOPED_TRACE(::testing::PrintToString(c.text.substr(0, 40)));
    const std::string file = write_private("pw", c.text);
    const LoadResult result = load({"--password-file", file});
    if (c.password != nullptr) {
      ASSERT_TRUE(result.settings.has_value()) << result.out << result.err;
      EXPECT_EQ(std::string(result.settings->password.data()), c.password);
      // The name stays in the settings after the file has been read.
      EXPECT_EQ(result.settings->password_file, file);
    } else {
      EXPECT_FALSE(result.settings.has_value());
      EXPECT_EQ(result.status, kExitFailure);
      EXPECT_NE(result.out.find("Info: "), std::string::npos) << result.out;
      EXPECT_NE(result.out.find(c.info), std::string::npos) << result.out;
      // A refused password is reported on the output alone; the error output stays empty.
      EXPECT_EQ(result.err, "");
    }
    // Checked for refused rows as well. The fragments cover what the rows hold, including "zq9x",
    // which stands behind the zero byte, and twelve x from the very long line.
    EXPECT_TRUE(shows_no_password(
        result, {"filepass", "abcdefghijk", "xxxxxxxxxxxx", "rcpass", "blank pw", "zq9x"}));
  }
}

TEST_F(LoadSettings, MissingPasswordFileFailsNamingIt) {
  const std::string rc = write_rc("uid=5 messages=- password=rcpass");
  const std::string missing = home.file("no-such-pw");
  const LoadResult result = load({"--password-file", missing});
  EXPECT_FALSE(result.settings.has_value());
  EXPECT_EQ(result.status, kExitFailure);
  // Comparing the whole output fixes the order: the configuration file is read and announced
  // before the password file is tried. The password in it is not used as a substitute.
  EXPECT_EQ(result.out, "Loading config from " + rc + "\n");
  EXPECT_EQ(result.err,
            "dovetel: Cannot open password file " + missing + " [2:No such file or directory]\n");
}

// The password file must be private as the configuration file is: a
// regular file, its owner's alone. A FIFO is refused without waiting for a
// writer.
TEST_F(LoadSettings, PasswordFileOthersMayUseIsRefused) {
  write_rc("uid=5 messages=- password=rcpass");
  const std::string file = home.file("pw");
  // The 700 in the text is the widest mode that passes; 0600 and 0400 are accepted further down.
  const std::string refused = "The password file " + file + " must have the access rights 700.";
  // Every mode here has exactly one bit too many or, for 0644, one for each of group and others:
  // read, write or execute for someone else, or a set-user-ID, set-group-ID or sticky bit. The
  // execute bits count although nobody could read the password through them.
  for (const mode_t mode : {0644u, 0640u, 0604u, 0610u, 0601u, 0620u, 04600u, 02600u, 01600u}) {
    SCOPED_TRACE(mode);
    write_private("pw", "filepass\n", mode);
    const LoadResult result = load({"--password-file", file});
    EXPECT_FALSE(result.settings.has_value());
    EXPECT_EQ(result.status, kExitFailure);
    EXPECT_NE(result.out.find("Info: " + refused + "\n"), std::string::npos) << result.out;
    EXPECT_TRUE(shows_no_password(result, {"filepass", "rcpass"}));
  }
  // Nothing beyond the owner's own bits. 0400 shows that the file need not be writable, and 0700
  // that the owner's execute bit does no harm.
  for (const mode_t mode : {0600u, 0400u, 0700u}) {
    SCOPED_TRACE(mode);
    write_private("pw", "filepass\n", mode);
    const LoadResult result = load({"--password-file", file});
    ASSERT_TRUE(result.settings.has_value()) << result.out << result.err;
    EXPECT_EQ(std::string(result.settings->password.data()), "filepass");
  }
  const std::string directory = home.file("pw-dir");
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  const std::string fifo = home.file("pw-fifo");
  // Directory and FIFO have modes that a regular file would pass with, so their type is the one
  // reason to refuse them. Nobody writes to the FIFO, and an ordinary open for reading would wait
  // for a writer and hang the test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {directory, fifo}) {
    SCOPED_TRACE(path);
    const LoadResult result = load({"--password-file", path});
    EXPECT_FALSE(result.settings.has_value());
    EXPECT_NE(
        result.out.find("Info: The password file " + path + " must have the access rights 700.\n"),
        std::string::npos)
        << result.out;
  }
}

// Another user's file is refused, the configuration file named by --config
// and the password file alike.
TEST_F(LoadSettings, FilesOfAnotherUserAreRefused) {
  // Without root chown would fail, so the test is skipped rather than failed.
  if (getuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  const std::string rc = write_rc("uid=5 messages=- password=rcpass");
  const std::string file = write_private("pw", "filepass\n");
  const std::string other_rc = write_private("other.rc", "uid=5 messages=- password=rcpass");
  // The test runs as user 0 here, so 65534 is another user. The modes stay at 0600 and root can
  // open the files all the same, which leaves the check of the owner as the cause of the refusal.
  ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chown(other_rc.c_str(), 65534, 65534), 0);
  // Pairs the arguments of a run with the path its refusal must name, so both files go through the
  // same checks. The --password-file run reads the home configuration, which still belongs to the
  // user.
  for (const auto& [args, path] :
       {std::pair<std::vector<std::string>, std::string>{{"--password-file", file}, file},
        std::pair<std::vector<std::string>, std::string>{{"--config", other_rc}, other_rc}}) {
    SCOPED_TRACE(path);
    const LoadResult result = load(args);
    EXPECT_FALSE(result.settings.has_value());
    EXPECT_EQ(result.status, kExitFailure);
    EXPECT_NE(result.out.find("Info: The file " + path + " is not owned by you - sorry.\n"),
              std::string::npos)
        << result.out;
    EXPECT_TRUE(shows_no_password(result, {"filepass", "rcpass"}));
  }
}

// --config reads its file instead of ~/.dovetelrc, which is not even
// opened; its line is the same.
TEST_F(LoadSettings, ConfigIsReadInsteadOfTheHomeFile) {
  // Holds confirm=yes and a message file of its own. The expected settings below leave confirm at
  // its default, so a merge of the two files would be noticed.
  write_rc("uid=1 password=homepw confirm=yes messages=home.msgs");
  const std::string other = write_private("other.rc", "uid=2 password=otherpw messages=-");
  // Separate argument, joined argument and a repeated option. In the last one the second --config
  // wins, and "nowhere", which does not exist, causes no error because it is not opened.
  for (const auto& args :
       {std::vector<std::string>{"--config", other}, std::vector<std::string>{"--config=" + other},
        std::vector<std::string>{"--config", "nowhere", "--config", other}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const LoadResult result = load(args);
    ASSERT_TRUE(result.settings.has_value()) << result.out << result.err;
    SenderSettings expected;
    expected.own_uin = 2;
    set_password(expected, "otherpw");
    expected.message_file = "-";
    // The path given with --config is kept in the settings.
    expected.config_file = other;
    EXPECT_TRUE(same_settings(*result.settings, expected));
    // Exactly one line, so no second file was announced.
    EXPECT_EQ(result.out, "Loading config from " + other + "\n");
    EXPECT_EQ(result.err, "");
  }
  // Without a home directory, --config alone tells where the settings are.
  const LoadResult homeless = load({"--config", other}, "");
  ASSERT_TRUE(homeless.settings.has_value()) << homeless.out << homeless.err;
  EXPECT_EQ(homeless.settings->own_uin, 2);
  EXPECT_EQ(homeless.err, "");
}

TEST_F(LoadSettings, ConfigThatCannotBeOpenedFails) {
  // A complete, valid file in the home directory, so falling back to it would succeed and be
  // caught by the checks below.
  write_rc("uid=1 password=homepw messages=-");
  const std::string missing = home.file("no-such.rc");
  const LoadResult result = load({"--config", missing});
  EXPECT_FALSE(result.settings.has_value());
  EXPECT_EQ(result.status, kExitFailure);
  // Nothing is announced, because the line about loading is not printed for a file that could not
  // be opened.
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "dovetel: Cannot open config file " + missing + " [2:No such file or directory]\n");
}

// The file --config names is checked as ~/.dovetelrc is; a FIFO is refused
// without waiting for a writer.
TEST_F(LoadSettings, ConfigOthersMayUseIsRefused) {
  // Unlike the text for the password file, this one does not name the path.
  const std::string refused = "Info: The config file must have the access rights 700.\n";
  const std::string other = home.file("other.rc");
  for (const mode_t mode : {0644u, 0640u, 0604u, 0610u, 0601u, 04600u, 02600u, 01600u}) {
    SCOPED_TRACE(mode);
    write_private("other.rc", "uid=2 password=otherpw messages=-", mode);
    const LoadResult result = load({"--config", other});
    EXPECT_FALSE(result.settings.has_value());
    EXPECT_EQ(result.status, kExitFailure);
    EXPECT_NE(result.out.find(refused), std::string::npos) << result.out;
    // The rights are checked before the line about loading appears, so a refused file is not
    // announced as loaded.
    EXPECT_EQ(result.out.find("Loading config"), std::string::npos) << result.out;
    EXPECT_TRUE(shows_no_password(result, {"otherpw"}));
  }
  const std::string fifo = home.file("rc-fifo");
  // The mode is private, so the type alone refuses it; as above, an open that waited for a writer
  // would hang here.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const LoadResult result = load({"--config", fifo});
  EXPECT_FALSE(result.settings.has_value());
  EXPECT_NE(result.out.find(refused), std::string::npos) << result.out;
}

// The file --config names may name the password file.
TEST_F(LoadSettings, ConfigNamesThePasswordFile) {
  // Ends in a carriage return and a line feed, both of which must be gone from the password.
  const std::string file = write_private("pw", "filepass\r\n");
  const std::string other =
      write_private("other.rc", "uid=2 messages=- password_file=" + file + "\n");
  // No configuration file was written to the home directory, so everything the run needs comes
  // from the named file and the password file it points to.
  const LoadResult result = load({"--config", other});
  ASSERT_TRUE(result.settings.has_value()) << result.out << result.err;
  EXPECT_EQ(std::string(result.settings->password.data()), "filepass");
  EXPECT_TRUE(shows_no_password(result, {"filepass"}));
}

}  // namespace
}  // namespace dovetel::front
