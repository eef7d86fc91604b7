// Runs that fail: each ends with one clear line and the failure status
// (255 to the shell), and the message file's failures before any datagram.
#include <sys/stat.h>

#include "dovetel/protocol.hpp"
#include "program_fixture.hpp"
#include "support/raw_client.hpp"
#include "support/server_packet.hpp"

namespace dovetel::test {
namespace {

using FailureTest = ProgramTest;

struct TimeoutCase {
  const char* name;
  bool quiet;
  friend void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }
};

class LoginTimeoutTest : public ProgramTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(LoginTimeoutTest, GivesUpWhenTheLoginIsNotConfirmed) {
  configure();
  server.answer_login = false;
  std::vector<std::string> args = {"-f", message_file("1001\nnever sent\n")};
  if (GetParam().quiet) args.insert(args.begin(), "-q");
  const ProgramResult result = run(args);
  EXPECT_EQ(result.status, kFailure);
  if (GetParam().quiet) {
    EXPECT_EQ(result.err, "");
  } else {
    EXPECT_EQ(result.err, "dovetel: Login timeout. Exiting.\n"
                          "dovetel: No answer from the server " +
                              server_name() + "\n");
    EXPECT_TRUE(result.out.ends_with("wait for login\n")) << result.out;
  }
  EXPECT_EQ(server.with_command(client_cmd::login).size(), 1u);
  EXPECT_TRUE(messages().empty());
}

INSTANTIATE_TEST_SUITE_P(Output, LoginTimeoutTest,
                         ::testing::Values(TimeoutCase{"Printed", false},
                                           TimeoutCase{"Quiet", true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct GoneCase {
  const char* name;
  std::vector<std::string> mode;
  int copies;  // of each message
  // The output from the message whose write or read meets the closed port.
  const char* noticed;
  friend void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }
};

class ServerGoneTest : public ProgramTest, public ::testing::WithParamInterface<GoneCase> {};

// The server goes away once every copy of the first message has arrived,
// so none of them meets the closed port. The second message does: a plain
// one, sent six times, sees the refusal on a write of its own copies (which
// would otherwise take the error away from the read); a URL message, sent
// once, leaves it for the read. Either way the run ends as a lost
// connection, never as a success.
TEST_P(ServerGoneTest, EndsWithTheConnectionLost) {
  configure();
  quiet_period = kAnsweredQuietPeriod;  // the server goes during the first message's drain
  const int copies = GetParam().copies;
  int arrived = 0;
  server.script = [&arrived, copies](const Bytes& datagram, ScriptedServer& s) {
    if (command_of(datagram) == client_cmd::send_message && ++arrived == copies) s.close();
  };
  std::vector<std::string> args = GetParam().mode;
  args.insert(args.end(), {"-f", message_file("1001\nfirst\n1002\nlost\n")});
  const ProgramResult result = run(args);
  EXPECT_EQ(result.status, kFailure);
  EXPECT_NE(result.out.find(GetParam().noticed), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("Logging out"), std::string::npos);
  EXPECT_EQ(result.err, lost_and_unreachable());
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ServerGoneTest,
    ::testing::Values(
        GoneCase{"Plain", {}, 6, "Sending plain message to: 1002\n1 Connection terminated\n\n"},
        GoneCase{"Url",
                 {"-u", "http://example.org/"},
                 1,
                 "Sending url message to: 1002\ngetResponses\n"
                 "1 Connection terminated\n\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A read that returns nothing at all ends the connection as well.
TEST_F(FailureTest, EndsOnAnEmptyDatagram) {
  configure();
  quiet_period = kAnsweredQuietPeriod;  // the empty datagram comes during the drain
  server.script = [](const Bytes& datagram, ScriptedServer& s) {
    if (command_of(datagram) == client_cmd::contact_list) s.send_raw({});
  };
  const ProgramResult result = run({"-f", message_file("1001\nhello\n")});
  EXPECT_EQ(result.status, kFailure);
  EXPECT_NE(result.out.find("\n1 Connection terminated\n\n"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("Logging out"), std::string::npos);
  EXPECT_EQ(result.err, lost_and_unreachable());
}

TEST_F(FailureTest, EndsWhenTheServerForcesADisconnect) {
  configure();
  quiet_period = kAnsweredQuietPeriod;  // the disconnect comes during the drain
  server.script = [](const Bytes& datagram, ScriptedServer& s) {
    if (command_of(datagram) == client_cmd::contact_list) s.send(server_cmd::force_disconnect);
  };
  const ProgramResult result = run({"-f", message_file("1001\nhello\n")});
  EXPECT_EQ(result.status, kFailure);
  EXPECT_NE(result.out.find("\n2 Server has forced us to disconnect\n\n"), std::string::npos)
      << result.out;
  EXPECT_EQ(result.out.find("Logging out"), std::string::npos);
  // After the login, a forced disconnect ends the session.
  EXPECT_EQ(result.err, "dovetel: Connection to server lost. Exiting.\n"
                        "dovetel: The server " +
                            server_name() + " ended the session\n");
}

TEST_F(FailureTest, EndsWhenTheServerCannotBeReached) {
  home.write_config("uid=4711 password=s3cret icqhost= icqport=4000\n");
  const ProgramResult result = run({"-f", message_file("1001\nhello\n")});
  EXPECT_EQ(result.status, kFailure);
  EXPECT_EQ(result.err,
            "dovetel: connection failed\n"
            "dovetel: Cannot reach the server :4000: host not found\n");
  EXPECT_NE(result.out.find("1 Can't find hostname: \n"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("connection ok"), std::string::npos);
}

TEST_F(FailureTest, AMessageFileThatCannotBeOpenedEndsTheRunBeforeAnyDatagram) {
  configure();
  const std::string missing = home.path() + "/no-such-file";
  const ProgramResult result = run({"-f", missing});
  EXPECT_EQ(result.status, kFailure);
  EXPECT_EQ(result.err,
            "dovetel: Cannot open file " + missing + " [2:No such file or directory]\n\n");
  EXPECT_TRUE(server.received.empty());
}

// A read error is no end of the input: the run must not go on as if the
// file were empty and report success.
TEST_F(FailureTest, AMessageFileThatCannotBeReadEndsTheRunBeforeAnyDatagram) {
  configure();
  const ProgramResult result = run({"-f", home.path()});
  EXPECT_EQ(result.status, kFailure);
  EXPECT_EQ(result.err, "dovetel: Cannot read file " + home.path() + " [21:Is a directory]\n\n");
  EXPECT_EQ(result.out.find("No more messages found"), std::string::npos);
  EXPECT_TRUE(server.received.empty());
}

TEST_F(FailureTest, RunningOutOfMemoryWhileReadingIsAFailure) {
#ifdef DOVETEL_SANITIZED
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#endif
  server.listen_on_loopback();
  configure();
  ProgramOptions options;
  options.args = {"-f", "-"};
  options.environment = environment_with_home(home.path());
  options.address_space_limit = 64ul << 20;
  options.input = "1001\n" + std::string(96u << 20, 'm') + "\n";
  const ProgramResult result = run_process(std::move(options));
  EXPECT_EQ(result.status, kFailure);
  EXPECT_EQ(result.err, "dovetel: out of memory... you lack ram, buy more\n");
  EXPECT_TRUE(server.received.empty());
}

}  // namespace
}  // namespace dovetel::test
