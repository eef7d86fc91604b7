// Whole runs of the program: login, the messages with their drains, logout,
// and what the program prints on the way.
#include <algorithm>

#include "dovetel/protocol.hpp"
#include "program_fixture.hpp"
#include "support/raw_client.hpp"
#include "support/server_packet.hpp"

namespace dovetel::test {
namespace {

std::vector<std::uint16_t> commands_sent(const std::vector<Bytes>& received) {
  std::vector<std::uint16_t> commands;
  for (const Bytes& d : received) {
    if (command_of(d) != client_cmd::ack) commands.push_back(command_of(d));
  }
  return commands;
}

using RunTest = BriefDrainTest;

// Without -w: the default drains, after each message and once more at the
// end, each until the server has been quiet for five seconds.
TEST_F(RunTest, SendsEveryMessageInOrderAndLogsOut) {
  quiet_period.clear();
  const std::string path =
      configure("messages=" + message_file("1001\nhello$world\n1002\nsecond\n"));
  const ProgramResult result = run({});

  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "Loading config from " + path + "\n" + kBanner +
                            "--> got uin 1001\n"
                            "    got message hello$world\n"
                            "--> got uin 1002\n"
                            "    got message second\n"
                            "No more messages found\n" +
                            kLoginAndDrain + "Sending plain message to: 1001\n" + kDrain +
                            "Sending plain message to: 1002\n" + kDrain + kDrain + "Logging out\n");

  const auto logins = server.with_command(client_cmd::login);
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(uin_of(logins[0]), kOwnUin);
  EXPECT_TRUE(password_of(logins[0]) == kPassword) << "the login carries another password";

  // Six copies of each message, the first with its line break converted.
  const auto sent = messages();
  ASSERT_EQ(sent.size(), 12u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(message_type_of(sent[i]), message_type::text);
    EXPECT_EQ(recipient_of(sent[i]), i < 6 ? 1001u : 1002u);
    EXPECT_EQ(message_text_of(sent[i]), i < 6 ? "hello\r\nworld" : "second");
  }

  // Login, its follow-ups, the messages, and the logout last of all.
  auto commands = commands_sent(server.received);
  commands.erase(std::unique(commands.begin(), commands.end()), commands.end());
  const std::vector<std::uint16_t> expected = {client_cmd::login, client_cmd::login_followup,
                                               client_cmd::contact_list, client_cmd::send_message,
                                               client_cmd::logout};
  EXPECT_EQ(commands, expected);
}

TEST_F(RunTest, ReadsTheMessagesFromStandardInput) {
  configure();
  const ProgramResult result = run({"-f", "-"}, "1001\nfrom a pipe\n");
  EXPECT_EQ(result.status, 0);
  const auto sent = messages();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(recipient_of(sent[0]), 1001u);
  EXPECT_EQ(message_text_of(sent[0]), "from a pipe");
}

TEST_F(RunTest, AnEmptyMessageFileStillLogsInDrainsOnceAndLogsOut) {
  configure();
  const ProgramResult result = run({"-f", message_file("")});
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.out.find("No more messages found\n" + kLoginAndDrain + kDrain + "Logging out\n"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(result.out.find("Sending"), std::string::npos);
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(server.with_command(client_cmd::logout).size(), 1u);
}

// Login replies nobody asked for, once logged in: one for another UIN (as
// a forger's own login from this address would draw) and one for the own
// UIN. Neither is acknowledged, which would prove this address for that
// login, nor answered with follow-ups; the run goes on as if they had not
// come.
TEST_F(RunTest, LoginRepliesThatNoLoginAwaitsAreDroppedUnanswered) {
  configure();
  quiet_period = kAnsweredQuietPeriod;  // the replies come during the drain
  std::uint16_t forged[2] = {0, 0};
  server.script = [&](const Bytes& datagram, ScriptedServer& s) {
    if (command_of(datagram) != client_cmd::contact_list || forged[0] != 0) return;
    forged[0] = s.send(server_cmd::login_reply, Fields().le32(kOwnUin + 1).raw(hex("0a 00 00 02")));
    forged[1] = s.send(server_cmd::login_reply, Fields().le32(kOwnUin).raw(hex("0a 00 00 02")));
  };
  const ProgramResult result = run({"-l", "2", "-f", message_file("1001\nhello\n")});

  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("2 Dropped a login reply for UIN 4712, not ours\n"), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("that no login awaits\n"), std::string::npos) << result.out;
  ASSERT_NE(forged[0], 0);
  for (const Bytes& d : server.with_command(client_cmd::ack)) {
    EXPECT_NE(sequence_of(d), forged[0]);
    EXPECT_NE(sequence_of(d), forged[1]);
  }
  EXPECT_EQ(server.with_command(client_cmd::login_followup).size(), 1u);
  EXPECT_EQ(server.with_command(client_cmd::contact_list).size(), 1u);
  EXPECT_EQ(result.out.find("logged in\n"), result.out.rfind("logged in\n"));
}

// Line ends: a carriage return before the line feed goes, one elsewhere
// stays, and a last line without a line feed keeps every character. Blank
// lines at the end are no entry.
TEST_F(RunTest, KeepsEveryCharacterOfTheMessageLines) {
  configure();
  const ProgramResult result =
      run({"-f", message_file("1001\r\nfirst\rline\r\n1002\nlast\n\n \n\t\n")});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto sent = messages();
  ASSERT_EQ(sent.size(), 12u);
  EXPECT_EQ(message_text_of(sent[0]), "first\rline");
  EXPECT_EQ(message_text_of(sent[6]), "last");
}

TEST_F(RunTest, ALastLineWithoutLineFeedIsSentWhole) {
  configure();
  const ProgramResult result = run({"-f", message_file("1001\nno line feed")});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto sent = messages();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(message_text_of(sent[0]), "no line feed");
}

// A message longer than one datagram carries is sent cut, with a warning;
// lines are read whole, so the next entry stays in step.
TEST_F(RunTest, WarnsAboutALongMessageAndKeepsTheNextEntryInStep) {
  configure();
  const std::string long_text(600, 'x');
  const ProgramResult result = run({"-f", message_file("1001\n" + long_text + "\n1002\nnext\n")});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err,
            "dovetel: The message to 1001 on line 2 has 600 characters; only the first 511 are "
            "sent\n");
  const auto sent = messages();
  ASSERT_EQ(sent.size(), 12u);
  EXPECT_EQ(message_text_of(sent[0]), long_text.substr(0, kMaxMessageText));
  EXPECT_EQ(recipient_of(sent[6]), 1002u);
  EXPECT_EQ(message_text_of(sent[6]), "next");
  // The console prints the line whole.
  EXPECT_NE(result.out.find("    got message " + long_text + "\n"), std::string::npos);
}

// URL mode comes from the file's "url" or from -u; -n turns it off again,
// and of -u and -n the later one decides.
struct UrlCase {
  const char* name;
  std::string config;
  std::vector<std::string> args;
  bool url_message;
  std::string url;
  friend void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.name; }
};

class UrlModeTest : public BriefDrainTest, public ::testing::WithParamInterface<UrlCase> {};

TEST_P(UrlModeTest, SendsTheEntriesAsTheSettingsSay) {
  const UrlCase& c = GetParam();
  configure(c.config);
  std::vector<std::string> args = c.args;
  args.insert(args.end(), {"-f", message_file("1001\nsee this\n")});
  const ProgramResult result = run(args);
  ASSERT_EQ(result.status, 0) << result.err;
  const auto sent = messages();
  if (c.url_message) {
    EXPECT_NE(result.out.find("Sending url message to: 1001\n"), std::string::npos);
    ASSERT_EQ(sent.size(), 1u);  // a URL message goes once
    EXPECT_EQ(message_type_of(sent[0]), message_type::url);
    EXPECT_EQ(message_text_of(sent[0]), "see this\xFE" + c.url);
  } else {
    EXPECT_NE(result.out.find("Sending plain message to: 1001\n"), std::string::npos);
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(message_type_of(sent[0]), message_type::text);
    EXPECT_EQ(message_text_of(sent[0]), "see this");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, UrlModeTest,
    ::testing::Values(
        UrlCase{"FileUrlWithQuery",
                "url=http://example.org/?a=b&c=d\n",
                {},
                true,
                "http://example.org/?a=b&c=d"},
        UrlCase{"FileUrlThenN", "url=http://example.org/\n", {"-n"}, false, ""},
        UrlCase{"OptionU", "", {"-u", "http://u.example/"}, true, "http://u.example/"},
        UrlCase{"UThenN", "", {"-u", "http://u.example/", "-n"}, false, ""},
        UrlCase{
            "NThenU", "url=http://file.example/\n", {"-n", "-u", "http://u/"}, true, "http://u/"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunTest, GrantsAnAuthorizationRequestAtOnce) {
  configure();
  quiet_period = kAnsweredQuietPeriod;  // the request comes during the drain
  server.script = [](const Bytes& datagram, ScriptedServer& s) {
    if (command_of(datagram) != client_cmd::contact_list) return;
    const std::string body =
        "nick\xFE"
        "first\xFE"
        "last\xFE"
        "mail@example.org\xFE"
        "please add me";
    s.send(server_cmd::online_message, Fields()
                                           .le32(4242)
                                           .le16(message_type::auth_request)
                                           .le16(static_cast<std::uint16_t>(body.size() + 1))
                                           .raw(body)
                                           .u8(0));
  };
  const ProgramResult result = run({"-f", message_file("")});
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.out.find("Authorization request received from 4242. Reason: please add me\n\n"),
            std::string::npos)
      << result.out;
  const auto sent = messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(recipient_of(sent[0]), 4242u);
  EXPECT_EQ(message_type_of(sent[0]), message_type::auth_grant);
  EXPECT_EQ(message_text_of(sent[0]), "\x03");
}

TEST_F(RunTest, QuietSilencesEverythingAfterTheCommandLine) {
  configure();
  const ProgramResult result = run({"-q", "-f", message_file("1001\nhush\n")});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "Loading config from " + home.path() + "/.dovetelrc\n")
      << "only what comes before the command line is read";
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(messages().size(), 6u);
}

// The library's lines come out as "<level> <text>"; -l sets how much, taken
// modulo 256.
struct LogCase {
  const char* name;
  std::vector<std::string> args;
  bool unusual_traffic_shown;  // level 3
  bool chatter_shown;          // level 4
  friend void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }
};

class LogLevelTest : public ProgramTest, public ::testing::WithParamInterface<LogCase> {};

TEST_P(LogLevelTest, PrintsTheLibraryLinesUpToTheLevel) {
  const LogCase& c = GetParam();
  configure();
  quiet_period = kAnsweredQuietPeriod;  // the unusual packet comes during the drain
  server.script = [](const Bytes& datagram, ScriptedServer& s) {
    if (command_of(datagram) == client_cmd::contact_list) s.send(999, Fields().le32(1));
  };
  std::vector<std::string> args = c.args;
  args.insert(args.end(), {"-f", message_file("")});
  const ProgramResult result = run(args);
  EXPECT_EQ(result.status, 0);
  const bool unusual = result.out.find(
                           "\n3 Unhandled message 03e7, Version: 2, Sequence: 0002, "
                           "Size: 4\n\n") != std::string::npos;
  const bool chatter = result.out.find("\n4 Acking\n\n") != std::string::npos;
  EXPECT_EQ(unusual, c.unusual_traffic_shown) << result.out;
  EXPECT_EQ(chatter, c.chatter_shown) << result.out;
  // The program's own lines are there whatever the level.
  EXPECT_NE(result.out.find("logged in\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Levels, LogLevelTest,
                         ::testing::Values(LogCase{"Default", {}, true, false},
                                           LogCase{"Off", {"-l", "0"}, false, false},
                                           LogCase{"Chatter", {"-l4"}, true, true},
                                           LogCase{"Wraps256ToOff", {"-l", "256"}, false, false},
                                           LogCase{"Nine", {"-l", "9"}, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The program's socket may be numbered above what an fd_set holds.
TEST_F(RunTest, WorksWithHighDescriptorNumbers) {
  server.listen_on_loopback();
  configure();
  ProgramOptions options;
  options.args = {"-f", message_file("1001\nhigh\n")};
  options.environment = environment_with_home(home.path());
  options.occupy_descriptors_below = 1100;
  const ProgramResult result = run_process(std::move(options));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(messages().size(), 6u);
  EXPECT_NE(result.out.find("logged in\n"), std::string::npos);
}

}  // namespace
}  // namespace dovetel::test
