// The online modes with the real dovetel and the real dovetel-server: a
// listening dovetel receives from a second one and ends cleanly on SIGTERM,
// a followed pipe gets each line confirmed as it is written, and a server
// killed and started again is reconnected to. Their JSON Lines are read by
// Python's json module.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "end_to_end_fixture.hpp"
#include "support/program_run.hpp"
#include "support/server_process.hpp"

namespace dovetel::test {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr char kLoggedIn[] = R"("state":"logged_in")";

// Python's json module on every line of `lines`: "" when each is one JSON
// object, what it says otherwise.
std::string python_json_problems(const std::string& lines) {
  ProgramOptions o;
  o.program = "/usr/bin/python3";
  o.args = {"-c",
            "import json, sys\n"
            "for n, line in enumerate(sys.stdin, 1):\n"
            "    try:\n"
            "        value = json.loads(line)\n"
            "    except ValueError as e:\n"
            "        print('line %d: %s' % (n, e))\n"
            "        continue\n"
            "    if not isinstance(value, dict) or 'event' not in value:\n"
            "        print('line %d: not an event' % n)\n"};
  o.environment = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C.UTF-8"}};
  o.input = lines;
  ProgramRun python(std::move(o));
  const ProgramResult r = python.finish();
  if (r.status != 0) return "python3 failed: " + r.err;
  return r.out;
}

class StayingOnline : public EndToEnd {
 protected:
  ProgramOptions live(User& user, const std::vector<std::string>& args) {
    ProgramOptions o = user.options(args);
    o.live = true;
    return o;
  }
  // Alice sends bob one message with a confirmed run of her own, and bob's
  // listening run shows it.
  void alice_sends_to(ProgramRun& listening, const std::string& text) {
    const ProgramResult sent =
        alice.send({"-c", "-f", alice.messages(std::to_string(bob.uin) + "\n" + text + "\n")});
    EXPECT_EQ(sent.status, 0) << sent.out << sent.err;
    EXPECT_TRUE(listening.wait_for_out(R"("text":")" + text + "\"")) << listening.out_so_far();
  }
};

TEST_F(StayingOnline, ListenReceivesFromASecondDovetelAndEndsCleanlyOnSigterm) {
  start();
  ProgramRun listening(live(bob, {"--listen", "--json"}));
  ASSERT_TRUE(listening.wait_for_out(kLoggedIn)) << listening.out_so_far();

  alice_sends_to(listening, "Hello bob, are you there?");

  listening.send_signal(SIGTERM);
  const ProgramResult r = listening.finish(20000);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find(R"("from":)" + std::to_string(alice.uin)), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"("state":"logged_out")"), std::string::npos) << r.out;
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find(R"("event":"summary")"), std::string::npos) << r.out;
  EXPECT_EQ(python_json_problems(r.out), "");
  EXPECT_TRUE(server.wait_for_output(std::to_string(bob.uin) + " logged out")) << server.output();
}

TEST_F(StayingOnline, FollowThroughAPipeConfirmsEachLineWithinASecondOfItsWriting) {
  start();
  ProgramRun following(live(alice, {"--follow", "--json", "-t", std::to_string(bob.uin), "-f", "-"}));
  ASSERT_TRUE(following.wait_for_out(kLoggedIn)) << following.out_so_far();
  for (std::size_t i = 1; i <= 3; ++i) {
    const auto written = SteadyClock::now();
    following.write_input("line " + std::to_string(i) + "\n");
    ASSERT_TRUE(following.wait_for_out(R"("outcome":"confirmed")", 1000, i))
        << "line " << i << " not confirmed within a second\n"
        << following.out_so_far();
    EXPECT_LT(SteadyClock::now() - written, std::chrono::seconds(1));
  }
  following.close_input();
  const ProgramResult r = following.finish(20000);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(R"("confirmed":3)"), std::string::npos) << r.out;
  EXPECT_EQ(python_json_problems(r.out), "");
}

TEST_F(StayingOnline, AServerKilledAndStartedAgainIsReconnectedToAndLaterMessagesArrive) {
  start();
  const std::uint16_t port = server.port();
  ProgramRun listening(live(bob, {"--listen", "--json", "--keep-alive", "1"}));
  ASSERT_TRUE(listening.wait_for_out(kLoggedIn)) << listening.out_so_far();

  server.kill();
  server.start({"--port", std::to_string(port)});
  ASSERT_EQ(server.port(), port);
  // A keep-alive finds the server gone or new; the run logs in again.
  ASSERT_TRUE(listening.wait_for_out(kLoggedIn, 20000, 2)) << listening.out_so_far();
  EXPECT_NE(listening.out_so_far().find(R"("state":"reconnecting")"), std::string::npos);

  alice_sends_to(listening, "After the restart");

  listening.send_signal(SIGTERM);
  const ProgramResult r = listening.finish(20000);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(R"("reconnects":1)"), std::string::npos) << r.out;
  EXPECT_EQ(python_json_problems(r.out), "");
}

}  // namespace
}  // namespace dovetel::test
