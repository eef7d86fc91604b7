// The online modes inside the test process: --listen through a stored
// series and online messages, --follow on a stream that comes slowly, a bad
// entry in the middle of one, reconnecting after the server stopped
// answering or went away, and the bounds of it all.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "confirmed_fixture.hpp"
#include "staying_online.hpp"
#include "support/json_schema_check.hpp"
#include "support/text_search.hpp"

namespace dovetel::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class OnlineTest : public ProgramAgainst<ScriptedServer> {
 protected:
  ProgramResult run_online(const std::vector<std::string>& args) {
    return run_in_process(args, home.path(), server, options);
  }

  // The texts of the messages the server answered, each as often as it
  // came under a number of its own (copies of one send count once).
  std::map<std::string, int> kept_texts() const {
    std::map<std::string, int> texts;
    std::set<std::pair<std::uint16_t, std::string>> seen;
    for (const Bytes& d : server.with_command(client_cmd::send_message)) {
      if (seen.insert({sequence_of(d), message_text_of(d)}).second) ++texts[message_text_of(d)];
    }
    return texts;
  }
  std::set<std::uint16_t> acknowledged() const {
    std::set<std::uint16_t> numbers;
    for (const Bytes& d : server.with_command(client_cmd::ack)) numbers.insert(sequence_of(d));
    return numbers;
  }

  InProcessOptions options;
};

// The stored series and online messages from two senders; --from shows
// one. The other's are declined: its online message is not acknowledged
// and the series is not confirmed, so the server keeps them. Keep-alives
// go out at their interval; the stop logs out and ends with status 0.
TEST_F(OnlineTest, ListenShowsChosenSendersKeepsAliveAndEndsCleanlyOnAStop) {
  configure();
  std::uint16_t wanted_online = 0, other_online = 0;
  server.script = [&](const Bytes& d, ScriptedServer& s) {
    if (command_of(d) != client_cmd::contact_list) return;
    s.send(server_cmd::x1);
    s.send(server_cmd::stored_message, stored_message(1001, "stored one"));
    s.send(server_cmd::stored_message, stored_message(1002, "stored other"));
    s.send(server_cmd::x2);
    wanted_online = s.send(server_cmd::online_message, online_message_body(1001, "hello"));
    other_online = s.send(server_cmd::online_message, online_message_body(1002, "spam"));
  };
  options.stop_at = seconds(3);
  const ProgramResult r = run_online({"--listen", "--from", "1001", "--keep-alive", "1"});

  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Message from 1001, 2026-12-16 13:22 (stored): stored one\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(": hello\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("1002"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(acknowledged().count(wanted_online), 1u);
  EXPECT_EQ(acknowledged().count(other_online), 0u);
  EXPECT_TRUE(server.with_command(client_cmd::ack_old_messages).empty());
  // Three seconds at one a second, the first a second after the login.
  EXPECT_GE(server.with_command(client_cmd::keep_alive).size(), 2u);
  EXPECT_EQ(server.with_command(client_cmd::logout).size(), 1u);
  EXPECT_NE(r.out.find("Stopping: finishing what is in flight\n"), std::string::npos);
  EXPECT_NE(r.out.find("0 of 0 messages confirmed by the server\n"), std::string::npos);
}

// Entries that come slowly are each sent as soon as they are complete, no
// sooner; a last line without its line feed is a message once the pipe
// ends, and the run then ends by itself.
TEST_F(OnlineTest, FollowSendsEachLineAsItCompletesAndThePartialLastOneAtTheEnd) {
  configure();
  std::map<std::string, Clock::time_point> sent_at;
  Clock::time_point start{};  // the login, at once
  server.script = [&](const Bytes& d, ScriptedServer& s) {
    if (command_of(d) == client_cmd::login) start = s.now();
    if (command_of(d) == client_cmd::send_message) sent_at.emplace(message_text_of(d), s.now());
  };
  options.stream.pieces = {{seconds(0), "first\n"}, {seconds(2), "sec"}, {seconds(3), "ond\nthi"}};
  options.stream.end_at = seconds(4);
  const ProgramResult r = run_online({"--follow", "-t", "100001", "-f", "-"});

  EXPECT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(sent_at.size(), 3u) << r.out;
  EXPECT_LT(sent_at["first"] - start, seconds(1));
  EXPECT_GE(sent_at["second"] - start, seconds(3));
  EXPECT_LT(sent_at["second"] - start, seconds(4));
  EXPECT_GE(sent_at["thi"] - start, seconds(4));
  EXPECT_NE(r.out.find("Message to 100001 (line 2) confirmed by the server after 1 attempt\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("3 of 3 messages confirmed by the server\n"), std::string::npos);
  EXPECT_EQ(server.with_command(client_cmd::logout).size(), 1u);
}

// A bad UIN line is skipped with its message line, with a line on
// standard error; the entries after it still go, and the run ends with
// status 2 for the one not sent.
TEST_F(OnlineTest, ABadEntryInTheMiddleIsSkippedAndTheRestStillGo) {
  configure();
  options.stream.pieces = {{seconds(0), "100001\none\nbogus\ntwo\n100002\nthree\n"}};
  options.stream.end_at = seconds(1);
  const ProgramResult r = run_online({"--follow", "-f", "-"});

  EXPECT_EQ(r.status, kUnconfirmed) << r.out << r.err;
  EXPECT_EQ(kept_texts(), (std::map<std::string, int>{{"one", 1}, {"three", 1}}));
  EXPECT_NE(r.err.find("standard input, line 3: the UIN line does not hold a UIN from 1 to "
                       "2147483647; skipped\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("2 of 3 messages confirmed by the server\n"), std::string::npos) << r.out;
}

// The server stops answering (or goes away and comes back, as a restart)
// while entries come: the run reconnects with its waits growing, logs in
// again, and sends again what was in flight; the server keeps each message
// once.
TEST_F(OnlineTest, AServerThatStopsAnsweringOrRestartsIsReconnectedAndNothingIsLost) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restarted" : "silent");
    server.answer_login = true;
    server.silent = false;
    server.received.clear();
    server.unanswered.clear();
    if (server.closed()) server.reopen();
    configure();
    options = InProcessOptions{};
    options.stream.pieces = {{seconds(0), "a\n"}, {seconds(2), "b\n"}, {seconds(14), "c\n"}};
    options.stream.end_at = seconds(15);
    // Away from 1.5 s to 12 s: longer than a message is sent again before
    // it is given up.
    options.on_wait = [&](Clock::duration elapsed) {
      const bool away = elapsed >= milliseconds(1500) && elapsed < seconds(12);
      if (!restart) {
        server.silent = away;
      } else if (away && !server.closed()) {
        server.close();
      } else if (!away && server.closed()) {
        server.reopen();
      }
    };
    const ProgramResult r = run_online({"--follow", "-t", "100001", "-f", "-"});

    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(kept_texts(), (std::map<std::string, int>{{"a", 1}, {"b", 1}, {"c", 1}})) << r.out;
    EXPECT_NE(r.out.find("Connection to the server " + server_name() + " lost: "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Connecting to the server " + server_name() + " again in 0.5 s (attempt 1)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("3 of 3 messages confirmed by the server\n"), std::string::npos);
    EXPECT_GE(server.with_command(client_cmd::login).size(), 2u);
    // The silent server let the message go out eight times before the
    // connection was given up; the restarted one refused its first send.
    EXPECT_NE(r.out.find(std::string("Message to 100001 (line 2) confirmed by the server after ") +
                         (restart ? "2 attempts" : "9 attempts")),
              std::string::npos)
        << r.out;
  }
}

// --retry-connect bounds the attempts in a row: a server that never
// answers ends the run with the failure status after that many retries.
TEST_F(OnlineTest, RetryConnectEndsTheRunAfterItsAttempts) {
  configure();
  server.silent = true;
  const ProgramResult r = run_online({"--listen", "--retry-connect", "2"});

  EXPECT_EQ(r.status, kFailure) << r.out << r.err;
  EXPECT_EQ(server.with_command(client_cmd::login).size(), 0u);
  // The first connection and two more, each login sent until given up.
  std::set<std::uint16_t> logins;
  for (const Bytes& d : server.unanswered) {
    if (command_of(d) == client_cmd::login) logins.insert(sequence_of(d));
  }
  EXPECT_EQ(logins.size(), 3u);
  EXPECT_NE(r.err.find("gave up after 3 attempts"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("again in 0.5 s (attempt 1)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("again in 1 s (attempt 2)\n"), std::string::npos) << r.out;
}

// A login refused on the first connection ends the run at once: a wrong
// password does not get better with retrying.
TEST_F(OnlineTest, ALoginRefusedAtFirstEndsTheRun) {
  configure();
  server.answer_login = false;
  server.script = [](const Bytes& d, ScriptedServer& s) {
    if (command_of(d) == client_cmd::login) s.send_raw(ServerPacket(server_cmd::force_disconnect, 0).raw(Bytes{}));
  };
  options.stream.pieces = {{seconds(0), "a\n"}};
  options.stream.end_at = seconds(1);
  const ProgramResult r = run_online({"--listen", "--follow", "-t", "100001", "-f", "-"});

  EXPECT_EQ(r.status, kFailure) << r.out << r.err;
  EXPECT_NE(r.err.find("refused the login of UIN 4711"), std::string::npos) << r.err;
  EXPECT_EQ(server.with_command(client_cmd::login).size(), 1u);
  EXPECT_NE(r.out.find("Message to 100001 (line 1) not sent\n"), std::string::npos) << r.out;
}

// --json: standard output holds events alone, each valid by the installed
// schema: arrivals (a text that is not UTF-8 with its raw bytes in
// base64), outcomes (a bad entry not sent), the connection's changes
// through a server restart, and the summary last.
TEST_F(OnlineTest, JsonWritesOnlyEventsAndEachFollowsTheSchema) {
  configure("charset=none\n");
  server.script = [](const Bytes& d, ScriptedServer& s) {
    if (command_of(d) != client_cmd::contact_list) return;
    s.send(server_cmd::online_message, online_message_body(1001, "caf\xE9 \xC0"));
  };
  options.stream.pieces = {{seconds(0), "100001\nfirst\nbogus\nx\n"},
                           {seconds(5), "100002\nsecond\n"}};
  options.stream.end_at = seconds(6);
  options.on_wait = [&](Clock::duration elapsed) {
    const bool away = elapsed >= seconds(2) && elapsed < seconds(4);
    if (away && !server.closed()) server.close();
    if (!away && server.closed()) server.reopen();
  };
  options.stop_at = seconds(8);
  const ProgramResult r = run_online({"--listen", "--follow", "--json", "--keep-alive", "1", "-f", "-"});

  EXPECT_EQ(r.status, kUnconfirmed) << r.out << r.err;
  EXPECT_EQ(schema_violations(r.out), "");
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) EXPECT_EQ(line.front(), '{') << line;
  EXPECT_NE(lines.back().find(R"("event":"summary")"), std::string::npos);
  for (const char* part :
       {"\"text\":\"caf\xEF\xBF\xBD \xEF\xBF\xBD\"", R"("text_base64":"Y2Fm6SDA")", R"("outcome":"not_sent")",
        R"("state":"reconnecting")", R"("reconnects":1)", R"("confirmed":2)"}) {
    EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
  }
  EXPECT_NE(r.err.find("standard input, line 3: the UIN line does not hold"), std::string::npos)
      << r.err;
}

// A stop while a message is in flight to a server that stopped answering:
// the run gives it its bound, then reports it not confirmed with its
// sends, logs nothing out on the dead connection, and ends with status 2.
TEST_F(OnlineTest, AStopWaitsForWhatIsInFlightThenReportsIt) {
  configure();
  options.stream.pieces = {{seconds(2), "a\n"}};
  options.on_wait = [&](Clock::duration elapsed) { server.silent = elapsed >= seconds(1); };
  options.stop_at = milliseconds(2500);
  const ProgramResult r =
      run_online({"--listen", "--follow", "--json", "-t", "100001", "-f", "-"});

  EXPECT_EQ(r.status, kUnconfirmed) << r.out << r.err;
  EXPECT_EQ(schema_violations(r.out), "");
  EXPECT_NE(r.out.find(R"("attempts":8,"event":"message","line":1,"outcome":"not_confirmed")"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find(R"("state":"logged_out")"), std::string::npos) << r.out;
}

// The other modes write the same events: each message's outcome (sent, in
// the default mode) and the summary.
TEST_F(OnlineTest, JsonOfTheSendingModesFollowsTheSchema) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* outcome;
  };
  const Case cases[] = {{"default", {"-w", "0.2"}, R"("outcome":"sent")"},
                        {"confirmed", {"-c"}, R"("outcome":"not_confirmed")"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.silent = false;
    configure();
    // The server answers the first message, then nothing.
    server.script = [](const Bytes& d, ScriptedServer& s) {
      if (command_of(d) == client_cmd::send_message) s.silent = true;
    };
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--json", "-f", message_file("100001\none\n100002\ntwo\n")});
    const ProgramResult r = run_online(args);

    EXPECT_EQ(schema_violations(r.out), "");
    EXPECT_NE(r.out.find(c.outcome), std::string::npos) << r.out;
    EXPECT_NE(lines_of(r.out).back().find(R"("event":"summary")"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("dovetel 0.06pre"), std::string::npos) << r.out;
  }
}

TEST(ReconnectWait, DoublesFromASecondToAMinuteEachBetweenHalfAndAll) {
  struct Case {
    int attempt;
    milliseconds longest;
  };
  const Case cases[] = {{1, seconds(1)},  {2, seconds(2)},  {3, seconds(4)},
                        {6, seconds(32)}, {7, seconds(60)}, {1000, seconds(60)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attempt);
    EXPECT_EQ(front::reconnect_wait(c.attempt, 0), c.longest / 2);
    EXPECT_EQ(front::reconnect_wait(c.attempt, static_cast<std::uint32_t>(c.longest.count() / 2)),
              c.longest);
    const Clock::duration spread = front::reconnect_wait(c.attempt, 0xFFFFFFFFu);
    EXPECT_GE(spread, c.longest / 2);
    EXPECT_LE(spread, c.longest);
  }
}

}  // namespace
}  // namespace dovetel::test
