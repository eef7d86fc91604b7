// Faults end to end, with the real dovetel and the real dovetel-server: a
// server that dies during a run, a server killed while it keeps messages,
// lost and repeated datagrams, and a whole run under a memory checker.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "end_to_end_fixture.hpp"
#include "support/program_run.hpp"
#include "support/server_process.hpp"

namespace dovetel::test {
namespace {

// What a run prints when the server at `port` stops answering.
std::string lost(std::uint16_t port) {
  return "dovetel: Connection to server lost. Exiting.\ndovetel: The server 127.0.0.1:" +
         std::to_string(port) + " refused the connection or cannot be reached\n";
}
std::string login_timeout(std::uint16_t port) {
  return "dovetel: Login timeout. Exiting.\ndovetel: No answer from the server 127.0.0.1:" +
         std::to_string(port) + "\n";
}

class Faults : public EndToEnd {
 protected:
  Faults() { drain_briefly(); }
};

// Killed before the login, the server is gone when the program starts:
// either the refused login or the missing reply ends the run.
TEST_F(Faults, AServerGoneBeforeTheLoginEndsTheRun) {
  start();
  server.kill();
  const ProgramResult result =
      alice.send({"-f", alice.messages(std::to_string(bob.uin) + "\nnever sent\n")});
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, kFailure);
  EXPECT_TRUE(result.err == lost(server.port()) || result.err == login_timeout(server.port()))
      << result.err;
  EXPECT_EQ(result.out.find("Sending plain message"), std::string::npos) << result.out;
}

// Killed once the first of three messages is stored, during the quiet
// second after it: the next message meets the closed port and the run
// ends as a lost connection, never as a success.
TEST_F(Faults, AServerKilledDuringTheRunEndsItAsALostConnection) {
  alice.quiet_period = "1";
  start();
  std::string file;
  for (int i = 1; i <= 3; ++i)
    file += std::to_string(bob.uin) + "\nmessage " + std::to_string(i) + "\n";
  ProgramRun sender(alice.options({"-f", alice.messages(file)}));
  ASSERT_TRUE(server.wait_for_output("to " + std::to_string(bob.uin) + " stored", 10000))
      << server.output();
  server.kill();
  const ProgramResult result = sender.finish(60000);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, kFailure);
  EXPECT_EQ(result.err, lost(server.port()));
  EXPECT_NE(result.out.find("Sending plain message to: " + std::to_string(bob.uin) +
                            "\n1 Connection terminated\n"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(result.out.find("Logging out"), std::string::npos) << result.out;
}

// SIGKILL gives the server no chance to tidy up: every message it had
// stored must still be there after a restart, and arrive once.
TEST_F(Faults, StoredMessagesOutliveASigkill) {
  start();
  std::string file;
  std::vector<std::string> texts;
  for (int i = 1; i <= 3; ++i) {
    texts.push_back("kept through a kill " + std::to_string(i));
    file += std::to_string(bob.uin) + "\n" + texts.back() + "\n";
  }
  ProgramRun sender(alice.options({"-f", alice.messages(file)}));
  const std::string stored = "to " + std::to_string(bob.uin) + " stored";
  // Each message is followed by a quiet period: 30 s is plenty, and the
  // kill comes while the sender still drains.
  server.wait_for_output(stored, 30000, 3);
  ASSERT_EQ(occurrences(server.output(), stored), 3u) << server.output();
  // The log calls a message stored before its commit, at the end of the
  // server's turn.
  ASSERT_TRUE(server.sync());
  server.kill();
  EXPECT_FALSE(sender.finish(60000).timed_out);

  start();
  const ProgramResult received = bob.send({"-l", "4", "-f", bob.messages("")});
  EXPECT_EQ(received.status, 0) << received.err;
  for (const std::string& text : texts) {
    EXPECT_EQ(occurrences(received.out, received_from_alice(text)), 1u) << text << "\n"
                                                                        << received.out;
  }
  EXPECT_TRUE(server.wait_for_output(std::to_string(bob.uin) + " confirmed 3 stored messages"));
}

struct NetworkCase {
  const char* name;
  std::vector<std::string> faults;
  friend void PrintTo(const NetworkCase& c, std::ostream* os) { *os << c.name; }
};

class UnreliableNetwork : public Faults, public ::testing::WithParamInterface<NetworkCase> {};

// With a fifth of the datagrams lost each way (and, in the second case, a
// fifth of them doubled each way), every message still arrives exactly
// once. A run whose single login packet is lost ends with a login timeout
// before it sends anything, so it is simply run again, as a script would.
// The receiver drains until the server has been quiet for a second: the
// server sends a lost datagram again after 200 ms, and again, five times in
// all, and each copy must come within the drain.
TEST_P(UnreliableNetwork, EveryMessageArrivesExactlyOnce) {
  bob.quiet_period = "1";
  std::vector<std::string> options = {"--seed", "20261216", "--resend-interval", "200"};
  options.insert(options.end(), GetParam().faults.begin(), GetParam().faults.end());
  start(options);
  auto run_until_logged_in = [](User& user, const std::vector<std::string>& args) {
    ProgramResult result;
    for (int attempt = 0; attempt < 6; ++attempt) {
      result = user.send(args);
      if (result.err.find("Login timeout") == std::string::npos) break;
    }
    return result;
  };

  std::string file;
  std::vector<std::string> texts;
  for (int i = 1; i <= 4; ++i) {
    texts.push_back("message " + std::to_string(i) + " of 4");
    file += std::to_string(bob.uin) + "\n" + texts.back() + "\n";
  }
  const ProgramResult sent = run_until_logged_in(alice, {"-f", alice.messages(file)});
  ASSERT_EQ(sent.status, 0) << sent.out << sent.err;

  const ProgramResult received = run_until_logged_in(bob, {"-l", "4", "-f", bob.messages("")});
  ASSERT_EQ(received.status, 0) << received.out << received.err;
  for (const std::string& text : texts) {
    EXPECT_EQ(occurrences(received.out, received_from_alice(text)), 1u) << text << "\n"
                                                                        << received.out;
  }
  // The faults really happened.
  EXPECT_NE(server.output().find("lost a datagram from"), std::string::npos);
  EXPECT_NE(server.output().find("lost a datagram to"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UnreliableNetwork,
    ::testing::Values(NetworkCase{"Loss", {"--drop-in", "0.2", "--drop-out", "0.2"}},
                      NetworkCase{"LossAndDuplication",
                                  {"--drop-in", "0.2", "--drop-out", "0.2", "--duplicate-in", "0.2",
                                   "--duplicate-out", "0.2"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A whole exchange with both programs under valgrind's memory checker:
// no invalid access and no leak in either.
TEST_F(Faults, ARunIsCleanUnderValgrind) {
#ifdef DOVETEL_SANITIZED
  GTEST_SKIP() << "the sanitizers and valgrind cannot watch the same process";
#else
  if (access(DOVETEL_VALGRIND, X_OK) != 0) GTEST_SKIP() << "valgrind is not installed";
  const std::vector<std::string> checker = {DOVETEL_VALGRIND, "--leak-check=full",
                                            "--errors-for-leak-kinds=definite,indirect,possible",
                                            "--track-fds=no", "--error-exitcode=99"};
  // Under the checker both programs run many times slower.
  alice.quiet_period = bob.quiet_period = "2";
  server.launcher = checker;
  server.launcher.push_back("--log-file=" + alice.home.path() + "/server.valgrind");
  start();

  auto checked = [&](User& user, const std::vector<std::string>& args) {
    ProgramOptions options = user.options(args);
    options.program = DOVETEL_VALGRIND;
    options.args = checker;
    options.args.push_back("--log-file=" + user.home.path() + "/dovetel.valgrind");
    options.args.push_back(DOVETEL_PATH);
    const std::vector<std::string> arguments = user.arguments(args);
    options.args.insert(options.args.end(), arguments.begin(), arguments.end());
    ProgramRun run(options);
    return run.finish();
  };
  const ProgramResult sent = checked(
      alice, {"-f", alice.messages(std::to_string(bob.uin) + "\nchecked by valgrind$twice\n")});
  const ProgramResult received = checked(bob, {"-l", "4", "-f", bob.messages("")});
  server.stop();

  EXPECT_EQ(sent.status, 0) << sent.err << read_file(alice.home.path() + "/dovetel.valgrind");
  EXPECT_EQ(received.status, 0) << received.err << read_file(bob.home.path() + "/dovetel.valgrind");
  EXPECT_EQ(occurrences(received.out, received_from_alice("checked by valgrind\r\ntwice")), 1u)
      << received.out;
  for (const std::string& log :
       {alice.home.path() + "/dovetel.valgrind", bob.home.path() + "/dovetel.valgrind",
        alice.home.path() + "/server.valgrind"}) {
    const std::string report = read_file(log);
    EXPECT_NE(report.find("ERROR SUMMARY: 0 errors from 0 contexts"), std::string::npos)
        << log << ":\n"
        << report;
    // Leaks count as errors above; this shows the leak check ran.
    EXPECT_NE(report.find("HEAP SUMMARY"), std::string::npos) << log << ":\n" << report;
  }
#endif
}

}  // namespace
}  // namespace dovetel::test
