// The newer options of the real program against a scripted server: -c and
// confirm=, -w and wait=, -s, --help, --version, a run without a server,
// and what becomes of the messages that arrive (printed, --inbox, kept on
// the server when nobody sees or saves them).
#include <sys/stat.h>

#include <cctype>
#include <string_view>

#include "confirmed_fixture.hpp"
#include "dovetel/protocol.hpp"
#include "support/raw_client.hpp"
#include "support/server_packet.hpp"

namespace dovetel::test {
namespace {

// Runs the program with chosen arguments and configuration text against a scripted server, then
// checks exit status, both output streams and the datagrams the server recorded. In the
// parameterized suites a case struct holds the configuration lines and arguments; the test body
// writes the configuration, adds a message file, runs the program once and compares. Tests that
// need the server to talk back, or to note times, set server.script before the run, because its
// lambda fills local variables that are read after the run has ended. Help and error texts are
// compared character for character, so a reworded text must change here as well.
const std::string kMoreOptions =
    "\nMore options:\n"
    "  -c            confirmed mode: each message goes out until the server\n"
    "                confirms it; exit status 0 all confirmed, 2 some not\n"
    "  -w seconds    quiet period: the length of each wait for the server's\n"
    "                traffic (default 5), or an extra wait before logging out\n"
    "                in confirmed mode (default 0); 0 to 120, decimals allowed\n"
    "  -s host[:port]\n"
    "                the server; overrides icqhost and icqport\n"
    "  --unconfirmed file\n"
    "                confirmed mode: writes every entry not confirmed to file\n"
    "  --inbox file  appends every message that arrives to file\n"
    "  --charset name\n"
    "                how message files are written and received messages\n"
    "                shown: koi8-r (default), utf-8, none, or locale\n"
    "  --timeout seconds\n"
    "                bounds the whole run, from the connection on (default:\n"
    "                none; in confirmed mode 60 and 1 more per message)\n"
    "\nStaying online:\n"
    "  --listen      stays online after the message file and shows the messages\n"
    "                that arrive, until a signal; the message file is optional\n"
    "  --from uin[,uin...]\n"
    "                with --listen: shows only these senders; the others are\n"
    "                declined and wait on the server\n"
    "  --follow      reads the message file as a stream, sending each entry as\n"
    "                soon as it is complete: -f file follows a file as it\n"
    "                grows, -f - reads standard input to its end\n"
    "  -t, --to uin  with --follow: every line is one message to uin\n"
    "  --retry-connect n\n"
    "                with --listen or --follow: ends the run after n attempts\n"
    "                in a row to reconnect (default: no end; 0 to 1000000)\n"
    "  --keep-alive seconds\n"
    "                with --listen or --follow: the keep-alive interval\n"
    "                (default 60; 1 to 300, decimals allowed)\n"
    "  --json        prints JSON Lines on stdout in place of the progress lines\n"
    "  --config file\n"
    "                reads file instead of ~/.dovetelrc\n"
    "  --password-file file\n"
    "                reads the password from the first line of file, which\n"
    "                must be yours and private to you, as ~/.dovetelrc\n"
    "  Example: tail -f log | dovetel --follow -t 100001 -f -\n"
    "\n"
    "  --help        prints this help page and exits with status 0\n"
    "  --version     prints the version and exits with status 0\n";

// The name is the setting as the user wrote it, "-w" or "wait", and the value is echoed unaltered.
// An empty value therefore leaves two blanks before the parenthesis.
std::string quiet_period_refused(const std::string& name, const std::string& value) {
  return "Invalid quiet period for " + name + ": " + value +
         " (seconds from 0 to 120, at most three decimals)";
}

// Unlike the quiet period, a time-out of 0 is refused, so the range in this text starts above 0.
std::string timeout_refused(const std::string& name, const std::string& value) {
  return "Invalid time-out for " + name + ": " + value +
         " (seconds, more than 0 and at most 86400, at most three decimals)";
}

// Arguments with "FILE" for the message file, "PORT" for the scripted
// server's port and "INBOX" for the inbox path put in.
std::vector<std::string> filled(std::vector<std::string> args, const std::string& file,
                                const std::string& port, const std::string& inbox) {
  // The vector was taken by value, so the edits stay in this copy and a case's own strings keep
  // their placeholders.
  for (auto& a : args) {
    // The first pair is spelled out in full because it fixes the element type of the list; the two
    // braced pairs after it could not be deduced on their own. The placeholders are replaced in
    // this order, so text put in for FILE is still searched for PORT and INBOX.
    for (const auto& [name, value] :
         {std::pair<std::string, std::string>{"FILE", file}, {"PORT", port}, {"INBOX", inbox}}) {
      // The search starts again from the front after each replacement, so a value must not contain
      // its own placeholder: an inbox path with "INBOX" in it would keep this loop running for
      // ever. The search is case-sensitive, so a path ending in "/inbox" is fine.
      for (std::size_t at = a.find(name); at != std::string::npos; at = a.find(name)) {
        a.replace(at, name.size(), value);
      }
    }
  }
  return args;
}

// Against the scripted server that confirms everything.
class OptionsTest : public ProgramAgainst<ScriptedServer> {
 protected:
  // Counts datagrams, not messages: a message that is sent again appears here once for each time
  // the server received it.
  std::vector<Bytes> messages() const { return server.with_command(client_cmd::send_message); }
};

// --- Confirmed mode on or off --------------------------------------------

struct ModeCase {
  const char* name;
  std::string config;
  std::vector<std::string> args;
  bool confirmed;
  // GoogleTest finds this function through the argument's type and uses it to show the case in
  // failure reports. Without it the struct would be printed as raw bytes.
  friend void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }
};

// The parameter interface is added as a second base because OptionsTest already brings in
// ::testing::Test; TestWithParam would bring it in a second time.
class ConfirmSettingTest : public OptionsTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ConfirmSettingTest, SendsAsTheSettingsSay) {
  const ModeCase& c = GetParam();
  configure(c.config);
  // GetParam returns a const reference, so the common arguments are added to a copy. They follow
  // the case's own arguments.
  std::vector<std::string> args = c.args;
  // The short quiet period keeps the default-mode cases from waiting 5 seconds at a time.
  args.insert(args.end(), {"-w", "0.2", "-f", message_file("1001\nhello\n")});
  const ProgramResult result = run(args);
  EXPECT_EQ(result.status, 0) << result.err;
  // The summary line belongs to confirmed mode, so its presence or absence tells which mode the
  // run was in, whatever the exit status.
  const bool summary =
      result.out.find("1 of 1 messages confirmed by the server\n") != std::string::npos;
  EXPECT_EQ(summary, c.confirmed) << result.out;
  // This is a second, independent sign of the mode, seen from the server. With one entry in the
  // file, the default mode sends the same message six times, while confirmed mode stops at one
  // because this server confirms the first datagram.
  EXPECT_EQ(messages().size(), c.confirmed ? 1u : 6u);
}

// The cases cover both sources and their precedence: of two confirm tokens on one line the later
// counts, and -c beats confirm=no from the file. GoogleTest accepts only letters, digits and
// underscores in the generated names, and they must be unique within the suite.
INSTANTIATE_TEST_SUITE_P(
    Settings, ConfirmSettingTest,
    ::testing::Values(ModeCase{"OptionC", "", {"-c"}, true},
                      ModeCase{"FileConfirmYes", "confirm=yes\n", {}, true},
                      ModeCase{"FileConfirmNo", "confirm=no\n", {}, false},
                      ModeCase{"LastTokenWins", "confirm=yes confirm=no\n", {}, false},
                      ModeCase{"OptionCOverridesConfirmNo", "confirm=no\n", {"-c"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Values refused with the usage text ------------------------------------

struct RefusedOptionCase {
  const char* name;
  std::string config;  // after the own UIN, password and the server
  std::vector<std::string> args;
  // The reason given to the user, which usage() works into the expected usage text.
  std::string info;
  friend void PrintTo(const RefusedOptionCase& c, std::ostream* os) { *os << c.name; }
};

class RefusedOptionTest : public OptionsTest, public ::testing::WithParamInterface<RefusedOptionCase> {};

TEST_P(RefusedOptionTest, ShowsTheUsageTextBeforeAnyDatagram) {
  const RefusedOptionCase& c = GetParam();
  // configure returns the path it wrote to, which the expected first line of output needs.
  const std::string path = configure(c.config);
  std::vector<std::string> args = c.args;
  // The message file is valid, so the run has something to send and the refused setting is what
  // must stop it.
  args.insert(args.end(), {"-f", message_file("1001\nhello\n")});
  const ProgramResult result = run(args);
  EXPECT_EQ(result.status, kFailure);
  // The comparison covers the whole output: the configuration is loaded first even when the bad
  // value came from the command line, and nothing follows the usage text.
  EXPECT_EQ(result.out, "Loading config from " + path + "\n" + usage(c.info));
  EXPECT_EQ(result.err, "");
  // An empty record shows that the settings were checked before the login, not merely before the
  // first message.
  EXPECT_TRUE(server.received.empty());
}

// The value travels as an argument of its own, so an empty string or " 1" reaches the program
// exactly as written, with no shell to drop or split it.
RefusedOptionCase refused_wait(const char* name, const std::string& value) {
  return {name, "", {"-w", value}, quiet_period_refused("-w", value)};
}
RefusedOptionCase refused_server(const char* name, const std::string& value) {
  return {name,
          "",
          {"-s", value},
          "Invalid server for -s: " + value + " (host, or host:port with a port from 1 to 65535)"};
}

// An IPv6 server in brackets: the bracket not closed, or a bad port or
// address inside the brackets.
RefusedOptionCase refused_bracketed_server(const char* name, const std::string& value) {
  return {name,
          "",
          {"-s", value},
          "Invalid server for -s: " + value +
              " ([IPv6 address], or [IPv6 address]:port with a port from 1 to 65535)"};
}
// This text takes the place of the general bracket text when there is no closing bracket at all,
// as in "[::1" or "[" alone.
RefusedOptionCase refused_unclosed_server(const char* name, const std::string& value) {
  return {name,
          "",
          {"-s", value},
          "Invalid server for -s: " + value + " (the ] that closes the IPv6 address is missing)"};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedOptionTest,
    ::testing::Values(
        refused_wait("WaitNegative", "-1"), refused_wait("WaitBeyond120", "121"),
        refused_wait("WaitJustBeyond120", "120.001"), refused_wait("WaitFourDecimals", "1.2345"),
        refused_wait("WaitWord", "abc"), refused_wait("WaitEmpty", ""),
        refused_wait("WaitDotAlone", "."), refused_wait("WaitComma", "1,5"),
        refused_wait("WaitExponent", "1e1"), refused_wait("WaitLeadingBlank", " 1"),
        refused_wait("WaitHuge", "99999999999999999999"),
        RefusedOptionCase{"FileWaitBeyond120", "wait=121\n", {}, quiet_period_refused("wait", "121")},
        RefusedOptionCase{"FileWaitWord", "wait=soon\n", {}, quiet_period_refused("wait", "soon")},
        RefusedOptionCase{
            "ConfirmMaybe", "confirm=maybe\n", {}, "Invalid value for confirm: maybe (yes or no)"},
        RefusedOptionCase{"ConfirmEmpty", "confirm=\n", {}, "Invalid value for confirm:  (yes or no)"},
        refused_server("ServerWithoutHost", ":4000"),
        refused_server("ServerPortZero", "127.0.0.1:0"),
        refused_server("ServerPortBeyond16Bits", "127.0.0.1:65536"),
        refused_server("ServerEmptyPort", "127.0.0.1:"),
        refused_server("ServerPortWord", "127.0.0.1:x"), refused_server("ServerEmpty", ""),
        refused_unclosed_server("ServerBracketNotClosed", "[::1"),
        refused_unclosed_server("ServerBracketAlone", "["),
        refused_bracketed_server("ServerBracketedPortZero", "[::1]:0"),
        refused_bracketed_server("ServerBracketedPortBeyond16Bits", "[::1]:65536"),
        refused_bracketed_server("ServerBracketedEmptyPort", "[::1]:"),
        refused_bracketed_server("ServerBracketedNoColon", "[::1]4000"),
        refused_bracketed_server("ServerBracketedIpv4", "[127.0.0.1]:4000"),
        refused_bracketed_server("ServerEmptyBrackets", "[]"),
        RefusedOptionCase{"FileHostBracketNotClosed", "icqhost=[::1\n", {},
                    "Invalid value for icqhost: [::1 (the ] that closes the IPv6 address is "
                    "missing)"},
        RefusedOptionCase{"FileHostBracketedWithPort", "ICQHOST=[::1]:4000\n", {},
                    "Invalid value for ICQHOST: [::1]:4000 (brackets hold an IPv6 address "
                    "alone; the port goes in icqport)"},
        RefusedOptionCase{
            "UnconfirmedEmpty", "", {"--unconfirmed", ""}, "--unconfirmed needs a file name"},
        RefusedOptionCase{"InboxEmpty", "", {"--inbox", ""}, "--inbox needs a file name"},
        RefusedOptionCase{
            "FileInboxEmpty", "inbox=\n", {}, "Invalid value for inbox: a file name is needed"},
        RefusedOptionCase{"CharsetUnknown", "", {"--charset", "latin1"},
                    "Invalid value for --charset: latin1 (koi8-r, utf-8, none or locale)"},
        RefusedOptionCase{"CharsetEmpty", "", {"--charset", ""},
                    "Invalid value for --charset:  (koi8-r, utf-8, none or locale)"},
        RefusedOptionCase{"FileCharsetUnknown", "charset=utf-16\n", {},
                    "Invalid value for charset: utf-16 (koi8-r, utf-8, none or locale)"},
        // Only confirmed mode knows what was not confirmed.
        RefusedOptionCase{"UnconfirmedWithoutConfirmedMode", "", {"--unconfirmed", "left"},
                    "--unconfirmed needs confirmed mode (-c, or confirm=yes in ~/.dovetelrc)"},
        RefusedOptionCase{"UnconfirmedWithConfirmNo", "confirm=no\n", {"--unconfirmed", "left"},
                    "--unconfirmed needs confirmed mode (-c, or confirm=yes in ~/.dovetelrc)"},
        RefusedOptionCase{"TimeoutZero", "", {"--timeout", "0"}, timeout_refused("--timeout", "0")},
        RefusedOptionCase{"TimeoutBeyondADay", "", {"--timeout", "86401"},
                    timeout_refused("--timeout", "86401")},
        RefusedOptionCase{"FileTimeoutWord", "timeout=never\n", {}, timeout_refused("timeout", "never")}),
    [](const auto& info) { return std::string(info.param.name); });

// --- --help, -h, --version ---------------------------------------------------

// --help and --version answer before the configuration is read; -h, the
// usage text, after it.
struct InformationCase {
  const char* name;
  std::string option;
  int status;
  std::string printed;
  // Decides whether the expected output starts with the "Loading config" line.
  bool reads_config;
  friend void PrintTo(const InformationCase& c, std::ostream* os) { *os << c.name; }
};

class InformationTest : public OptionsTest,
                        public ::testing::WithParamInterface<InformationCase> {};

TEST_P(InformationTest, PrintsAndEndsBeforeAnyDatagram) {
  const InformationCase& c = GetParam();
  const std::string path = configure();
  // A complete, sendable message file is passed along, so the test also shows that the information
  // option wins over sending.
  const ProgramResult result = run({c.option, "-f", message_file("1001\nhello\n")});
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.out, (c.reads_config ? "Loading config from " + path + "\n" : "") + c.printed);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(server.received.empty());
}

// Without a configuration file, or with one that would be refused, --help
// and --version print nothing about it.
TEST_F(OptionsTest, HelpAndVersionNeedNoConfigFile) {
  // configure has not been called yet, so these two runs find no configuration file in the home
  // directory.
  for (const char* option : {"--help", "--version"}) {
    SCOPED_TRACE(option);
    const ProgramResult without = run({option});
    EXPECT_EQ(without.status, 0);
    EXPECT_EQ(without.err, "");
    // No line about the file ("No config file" would go to standard
    // error); --help's own text names --config.
    EXPECT_EQ(without.out.find("Loading config"), std::string::npos) << without.out;
  }
  configure();
  // The access rights 0644 let others read the file, which makes an ordinary run refuse it and
  // fail. --version must still answer with status 0 and its one line.
  home.write_config("uid=4711\n", 0644);
  const ProgramResult refused = run({"--version"});
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(refused.out, "dovetel 0.06pre\n");
  EXPECT_EQ(refused.err, "");
}

// --help prints the short usage text followed by the additional options and succeeds, while -h
// prints the short text alone and ends with the failure status. A script that relies on the status
// of -h would notice a change here.
INSTANTIATE_TEST_SUITE_P(
    Options, InformationTest,
    ::testing::Values(InformationCase{"LongHelp", "--help", 0, usage() + kMoreOptions, false},
                      InformationCase{"ShortHelpAsBefore", "-h", kFailure, usage(), true},
                      InformationCase{"Version", "--version", 0, "dovetel 0.06pre\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- -s ------------------------------------------------------------------------

struct ServerCase {
  const char* name;
  // The address settings are left out of the common part here, since they are what the cases vary.
  std::string config;  // after the own UIN and password; PORT is the server's
  std::vector<std::string> args;
  friend void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.name; }
};

class ServerOptionTest : public OptionsTest, public ::testing::WithParamInterface<ServerCase> {};

TEST_P(ServerOptionTest, ReachesTheServerItNames) {
  const ServerCase& c = GetParam();
  // The port is known only once the fixture's server exists, after the case tables have been
  // built. That is why the cases carry the word PORT.
  const std::string port = std::to_string(server.port());
  // Written directly instead of through configure, which would add lines naming the scripted
  // server and hide whether the case's own settings lead there. The single string is wrapped in a
  // vector so that filled can be used for it, and taken out again with [0].
  home.write_config("uid=4711\npassword=s3cret\n" + filled({c.config}, "", port, "")[0]);
  std::vector<std::string> args = filled(c.args, "", port, "");
  // Confirmed mode with no extra wait ends the run as soon as the message is confirmed, and makes
  // the expected count of message datagrams exactly one.
  args.insert(args.end(), {"-c", "-w", "0", "-f", message_file("1001\nhello\n")});
  const ProgramResult result = run(args);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  // A login at this server proves that the address was put together correctly; a run that used any
  // other host or port would leave the count at 0.
  EXPECT_EQ(server.with_command(client_cmd::login).size(), 1u);
  EXPECT_EQ(messages().size(), 1u);
}

// The top-level name .invalid is reserved and does not resolve, so a case passes only if the
// overridden host is really ignored. In the second case the host comes from -s and the port from
// the file, which shows that -s without a port leaves icqport in force.
INSTANTIATE_TEST_SUITE_P(
    Forms, ServerOptionTest,
    ::testing::Values(
        ServerCase{"HostAndPortOverrideTheFile",
                   "icqhost=nowhere.invalid\nicqport=1\n",
                   {"-s", "127.0.0.1:PORT"}},
        ServerCase{"HostAloneTakesThePortFromTheFile", "icqport=PORT\n", {"-s", "127.0.0.1"}},
        ServerCase{"HostAloneOverridesTheFilesHost",
                   "icqhost=nowhere.invalid\nicqport=PORT\n",
                   {"-s", "127.0.0.1"}},
        ServerCase{"LaterOptionWins", "", {"-s", "nowhere.invalid:1", "-s", "127.0.0.1:PORT"}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- No server at all --------------------------------------------------------

struct NoServerCase {
  const char* name;
  std::string config;  // after the own UIN and password; PORT is the server's
  std::vector<std::string> args;
  friend void PrintTo(const NoServerCase& c, std::ostream* os) { *os << c.name; }
};

class NoServerTest : public OptionsTest, public ::testing::WithParamInterface<NoServerCase> {};

// A port alone names no server: even the scripted server's own port, on
// this machine, hears nothing.
TEST_P(NoServerTest, EndsBeforeAnyTraffic) {
  // The macro holds a string literal; string_view compares its characters, where == between two
  // literals would compare addresses. With a built-in host the run would not end for lack of a
  // server, so the cases do not apply.
  if (std::string_view(DOVETEL_DEFAULT_HOST) != "") {
    GTEST_SKIP() << "this build has a default server";
  }
  const NoServerCase& c = GetParam();
  const std::string port = std::to_string(server.port());
  home.write_config("uid=4711\npassword=s3cret\n" + filled({c.config}, "", port, "")[0]);
  std::vector<std::string> args = c.args;
  args.insert(args.end(), {"-f", message_file("1001\nhello\n")});
  // The message file has a valid entry, so there is something to send and the missing server is
  // the reason for the failure.
  const ProgramResult result = run(args);
  EXPECT_EQ(result.status, kFailure);
  EXPECT_EQ(result.err,
            "dovetel: No server is set: name one with icqhost=HOST (and icqport=PORT) in "
            "~/.dovetelrc, or with -s HOST[:PORT]\n");
  // The output still reaches the line about the end of the message file, so the missing server is
  // reported after the file has been read and not while the configuration is loaded.
  EXPECT_TRUE(result.out.ends_with("No more messages found\n")) << result.out;
  // Matters most for the cases with icqport=PORT: a program that fell back to the local machine
  // would reach this server.
  EXPECT_TRUE(server.received.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, NoServerTest,
                         ::testing::Values(NoServerCase{"NothingNamed", "", {}},
                                           NoServerCase{"OnlyAPort", "icqport=PORT\n", {}},
                                           NoServerCase{"ConfirmedMode", "icqport=PORT\n", {"-c"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The quiet period --------------------------------------------------------

struct WaitCase {
  const char* name;
  std::string config;
  std::vector<std::string> args;
  // From the message's last datagram to the logout, at the server.
  long at_least_ms;
  // Loose enough for a slow machine, but low enough to exclude the wrong setting. With -w 0.5 two
  // drains take about 1000 ms: at least 950 rules out a single drain of 500, and at most 2000
  // rules out the default of 5 seconds. With ".25" over wait=30 two drains take about 500 ms, far
  // below the 30 seconds of the file.
  long at_most_ms;
  friend void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }
};

class QuietPeriodTest : public OptionsTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(QuietPeriodTest, WaitsAsLongAsItSays) {
  const WaitCase& c = GetParam();
  configure(c.config);
  // A default-constructed time point stands for "not seen" in both variables.
  SteadyClock::time_point last_message{};
  SteadyClock::time_point logout{};
  server.script = [&](const Bytes& datagram, ScriptedServer& s) {
    // Overwritten by each repetition, so after the run it holds the arrival of the last of the
    // repeated datagrams, which is where the measured wait begins.
    if (command_of(datagram) == client_cmd::send_message) last_message = s.now();
    if (command_of(datagram) == client_cmd::logout) logout = s.now();
  };
  std::vector<std::string> args = c.args;
  args.insert(args.end(), {"-f", message_file("1001\nhello\n")});
  const ProgramResult result = run(args);
  // These three checks stop the test on failure, because a time difference with an unset time
  // point would be a meaningless number.
  ASSERT_EQ(result.status, 0) << result.err;
  ASSERT_NE(last_message, SteadyClock::time_point{});
  ASSERT_NE(logout, SteadyClock::time_point{});
  const long waited = milliseconds_between(last_message, logout);
  EXPECT_GE(waited, c.at_least_ms);
  EXPECT_LE(waited, c.at_most_ms);
}

// The default mode drains after the message and once more at the end; the
// confirmed mode logs out at once, or after the extra quiet period.
INSTANTIATE_TEST_SUITE_P(
    Periods, QuietPeriodTest,
    ::testing::Values(WaitCase{"DefaultModeTwoDrains", "", {"-w", "0.5"}, 950, 2000},
                      WaitCase{"DefaultModeFromTheFile", "wait=0.5\n", {}, 950, 2000},
                      WaitCase{"OptionOverridesTheFile", "wait=30\n", {"-w", ".25"}, 450, 1500},
                      WaitCase{"ConfirmedModeAtOnce", "", {"-c"}, 0, 500},
                      WaitCase{"ConfirmedModeExtraWait", "", {"-c", "-w", "1"}, 1000, 2000},
                      WaitCase{"ConfirmedModeFromTheFile", "confirm=yes wait=1\n", {}, 1000, 2000}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Messages that arrive ------------------------------------------------------


// Whether the output holds the line of a message that arrived online: its
// head, a date and time "YYYY-MM-DD HH:MM" (the time of arrival), and its
// text.
bool has_online_line(const std::string& out, const std::string& head, const std::string& text) {
  // In this pattern a "d" stands for any digit, and the other characters must match as they are.
  // The time of arrival differs from run to run, so only its form can be checked.
  const std::string shape = "dddd-dd-dd dd:dd";
  // Goes on to the next occurrence of the head when one does not fit. A stored message from 1001
  // has the same head as an online one, but " (stored)" follows its date, so it is passed over.
  for (std::size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
    const std::size_t date = at + head.size();
    // Too little output is left for a date, and later occurrences would be closer still to the
    // end. Leaving here also keeps the indexing and the compare below within the string.
    if (date + shape.size() > out.size()) break;
    bool fits = true;
    for (std::size_t i = 0; i < shape.size(); ++i) {
      const char c = out[date + i];
      // The cast is needed because isdigit is undefined for negative values, which bytes above 127
      // become where char is signed.
      fits = fits &&
             (shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(c)) != 0 : c == shape[i]);
    }
    // The length is 2 for ": ", the text, and 1 for the line feed, so a line with more text after
    // the expected words does not count. If the output ends sooner, compare takes what is there
    // and reports a difference.
    if (fits && out.compare(date + shape.size(), 2 + text.size() + 1, ": " + text + "\n") == 0) {
      return true;
    }
  }
  return false;
}

// Stored and online messages of every kind, printed even at log level 0,
// a carriage return and line feed shown as one line break, and appended to a new inbox, each
// on disk before the server hears that it may delete the stored ones.
TEST_F(OptionsTest, PrintsAndSavesEveryMessageThatArrives) {
  configure();
  const std::string inbox = home.path() + "/inbox";
  // If the confirmation does not come, this text stays and fails the check at the end of the test,
  // with a readable reason.
  std::string inbox_when_confirmed = "(not confirmed)";
  std::uint16_t stored_sequence = 0;
  server.script = [&](const Bytes& datagram, ScriptedServer& s) {
    if (command_of(datagram) == client_cmd::contact_list) {
      s.send(server_cmd::x1);
      // send returns the sequence number it used; it is kept to find the matching acknowledgement
      // later.
      stored_sequence = s.send(server_cmd::stored_message,
                               stored_message(1001, "hello\r\nworld"));
      s.send(server_cmd::stored_message,
             stored_message(1002, "see this\xFEhttp://example.org/", message_type::url));
      s.send(server_cmd::x2);
      // The byte FE separates the fields. The literal is split after the first one because a hex
      // escape takes in all hex digits that follow, and the "f" of "first" would become part of
      // it; the "A" and "a" in the next packet are split off for the same reason.
      s.send(server_cmd::online_message,
             online_message_body(4242,
                                 "nick\xFE"
                                 "first\xFElast\xFEmail@example.org\xFEplease add me",
                                 message_type::auth_request));
      s.send(server_cmd::online_message, online_message_body(4343,
                                                             "nick2\xFE"
                                                             "Ann\xFELee\xFE"
                                                             "ann@example.org\xFE",
                                                             message_type::added));
      s.send(server_cmd::online_message, online_message_body(1001, "online now"));
    }
    // Reads the inbox at the moment the confirmation arrives. Reading it after the run could not
    // show which of the two came first.
    if (command_of(datagram) == client_cmd::ack_old_messages)
      inbox_when_confirmed = file_text(inbox);
  };
  // An empty message file leaves nothing to send, so the output and the inbox hold received
  // messages alone.
  const ProgramResult result =
      run({"-l", "0", "-w", "0.2", "--inbox", inbox, "-f", message_file("")});

  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const std::string& out = result.out;
  EXPECT_NE(out.find("\nMessage from 1001, 2026-12-16 13:22 (stored): hello\nworld\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\nURL message from 1002, 2026-12-16 13:22 (stored): see this\n"
                     "http://example.org/\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(has_online_line(out, "\nAuthorization request from 4242, ", "please add me")) << out;
  EXPECT_TRUE(has_online_line(out, "\nAdded notice from 4343, ",
                              "nick2 (Ann Lee, ann@example.org) added you to their contact list"))
      << out;
  EXPECT_TRUE(has_online_line(out, "\nMessage from 1001, ", "online now")) << out;
  // The online message must not carry the mark of a stored one.
  EXPECT_EQ(out.find("(stored): online now"), std::string::npos);

  // Inbox entries use the message file's form: the UIN on one line, the text on the next, with "$"
  // for a line break inside the text. The carriage return and line feed of the first message
  // become a single "$", and so does the separator between a link's description and its address.
  const std::string stored_entries = "1001\nhello$world\n1002\nsee this$http://example.org/\n";
  // Compared as a whole, so order of arrival counts and nothing may be saved twice. For the
  // authorization request only the request's text is saved, without the sender's name and mail
  // address.
  EXPECT_EQ(file_text(inbox), stored_entries +
                                  "4242\nplease add me\n"
                                  "4343\nnick2 (Ann Lee, ann@example.org) added you to their "
                                  "contact list\n"
                                  "1001\nonline now\n");
  // The program created this file itself, and it must be readable and writable by its owner alone.
  EXPECT_EQ(file_mode(inbox), 0600u);
  // One confirmation covers the whole series, although two messages were stored.
  ASSERT_EQ(server.with_command(client_cmd::ack_old_messages).size(), 1u);
  // Written before the confirmation went out (later messages may follow).
  EXPECT_TRUE(inbox_when_confirmed.starts_with(stored_entries)) << inbox_when_confirmed;
  // Each stored message acknowledged on its own as well.
  bool acknowledged = false;
  // Acknowledgements of other packets may be in the list too, so the loop looks for the kept
  // sequence number at any position.
  for (const Bytes& d : server.with_command(client_cmd::ack)) {
    acknowledged = acknowledged || sequence_of(d) == stored_sequence;
  }
  EXPECT_TRUE(acknowledged);
}

// The series of stored messages is confirmed, so that the server deletes
// it, only when its messages are shown or saved.
struct KeepCase {
  const char* name;
  std::string config;             // INBOX is the inbox path
  std::vector<std::string> args;  // INBOX is the inbox path
  // In the cases below this is true exactly when saved or printed is true. A new case that breaks
  // this would contradict the rule being tested.
  bool confirmed;
  bool saved;    // the inbox gets the message
  bool printed;  // the message's line shows
  friend void PrintTo(const KeepCase& c, std::ostream* os) { *os << c.name; }
};

class StoredSeriesTest : public OptionsTest, public ::testing::WithParamInterface<KeepCase> {};

TEST_P(StoredSeriesTest, IsConfirmedOnlyWhenItsMessagesAreShownOrSaved) {
  const KeepCase& c = GetParam();
  // The inbox already holds an entry, so the comparison at the end would reveal a program that
  // overwrites the file instead of appending to it.
  const std::string inbox = home.write_file("inbox", "1\nolder entry\n");
  chmod(inbox.c_str(), 0600);
  // The inbox path lies in this test's temporary home, so it can be put into the configuration
  // only now.
  const std::string path = configure(filled({c.config}, "", "", inbox)[0]);
  std::uint16_t stored_sequence = 0;
  server.script = [&](const Bytes& datagram, ScriptedServer& s) {
    if (command_of(datagram) != client_cmd::contact_list) return;
    s.send(server_cmd::x1);
    stored_sequence =
        s.send(server_cmd::stored_message, stored_message(1001, "kept or not"));
    s.send(server_cmd::x2);
  };
  std::vector<std::string> args = filled(c.args, "", "", inbox);
  args.insert(args.end(), {"-w", "0.2", "-f", message_file("")});
  const ProgramResult result = run(args);

  EXPECT_EQ(result.status, 0) << result.err;
  // Without this confirmation the server keeps the message, so a quiet run with no inbox must not
  // send one.
  EXPECT_EQ(server.with_command(client_cmd::ack_old_messages).size(), c.confirmed ? 1u : 0u);
  // Acknowledged one by one either way, so that the server stops sending.
  bool acknowledged = false;
  for (const Bytes& d : server.with_command(client_cmd::ack)) {
    acknowledged = acknowledged || sequence_of(d) == stored_sequence;
  }
  EXPECT_TRUE(acknowledged);
  // When nothing is to be saved, the old entry must remain untouched, byte for byte.
  EXPECT_EQ(file_text(inbox), c.saved ? "1\nolder entry\n1001\nkept or not\n" : "1\nolder entry\n");
  if (c.printed) {
    EXPECT_NE(result.out.find("Message from 1001, 2026-12-16 13:22 (stored): kept or not\n"),
              std::string::npos)
        << result.out;
  } else {
    // In quiet mode the loading line still appears; comparing the whole output shows that nothing
    // else does.
    EXPECT_EQ(result.out, "Loading config from " + path + "\n");
  }
}

// The quiet cases come with and without an inbox, set by option or by file: -q alone leaves the
// message on the server, and adding an inbox is enough to have it confirmed. Confirmed mode for
// outgoing messages makes no difference to this.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoredSeriesTest,
    ::testing::Values(
        KeepCase{"PrintedAtLevelZero", "", {"-l", "0"}, true, false, true},
        KeepCase{"PrintedConfirmedMode", "", {"-c"}, true, false, true},
        KeepCase{"QuietWithoutInbox", "", {"-q"}, false, false, false},
        KeepCase{"QuietWithoutInboxConfirmedMode", "", {"-q", "-c"}, false, false, false},
        KeepCase{"QuietWithInbox", "", {"-q", "--inbox", "INBOX"}, true, true, false},
        KeepCase{"QuietWithInboxFromTheFile", "inbox=INBOX\n", {"-q"}, true, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dovetel::test
