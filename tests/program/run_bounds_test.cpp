// Every run ends within its bound, whatever the server sends or stops
// sending: a connection lost while sending, a server that stops answering,
// a stored series without end, chatter or messages during the quiet
// period, and the run's own time-out (--timeout).
#include <set>

#include "confirmed_fixture.hpp"

namespace dovetel::test {
namespace {

// Long enough for any of these runs, short enough that a run that would not
// end fails the test in good time.
constexpr int kBoundMs = 40000;

// `count` entries to 1001, 1002, ..., and the same as a message file text.
std::string entries(int count, int from = 1) {
  std::string text;
  for (int k = from; k <= count; ++k) {
    text += std::to_string(1000 + k) + "\nmessage " + std::to_string(k) + "\n";
  }
  return text;
}

// A datagram of a command the program does not know: traffic, but no
// progress and no message.
Bytes chatter(std::uint16_t sequence) { return ServerPacket(999, sequence); }

class RunBounds : public ConfirmedTest {
 protected:
  std::set<std::uint16_t> message_numbers() const {
    std::set<std::uint16_t> numbers;
    for (const Arrival& a : messages()) numbers.insert(sequence_of(a.datagram));
    return numbers;
  }
  // Whether the program logged out while the server still sent of its own
  // accord (tick): the server sends until kBoundMs, and a program that waits
  // for it to fall silent logs out only after that.
  bool logged_out_while_ticking() const {
    const auto logouts = server.with_command(client_cmd::logout);
    return logouts.size() == 1 && logouts[0].at < started + std::chrono::milliseconds(kBoundMs / 2);
  }

  std::uint16_t next_server_sequence = 1000;
  // Where the run's clock starts.
  const SteadyClock::time_point started = ManualClock{}.now;
};

// The server goes away after confirming two messages. The program notices
// while sending the next ones (or, when its sends were all out before the
// server went, on a resend), and ends at once as a lost connection, with a
// line for every message, the summary and the file, rather than waiting on
// a socket it has closed. The two confirmations may come too late to count.
TEST_F(RunBounds, AConnectionLostWhileSendingEndsTheRunAtOnce) {
  configure();
  const std::string unconfirmed = home.path() + "/unconfirmed";
  int confirmed = 0;
  server.ignore = [&](const Bytes& d, SelectiveServer& s) {
    if (command_of(d) != client_cmd::send_message) return false;
    if (confirmed < 2) {
      ++confirmed;
      return false;
    }
    s.close();
    return true;
  };
  const ProgramResult result =
      run({"-c", "--unconfirmed", unconfirmed, "-f", message_file(entries(40))});

  ASSERT_FALSE(result.timed_out) << result.out;
  EXPECT_EQ(result.status, kFailure);
  EXPECT_EQ(result.err, "dovetel: Connection to server lost. Exiting.\ndovetel: The server " +
                            server_name() + " refused the connection or cannot be reached\n");
  const int confirmed_lines = [&] {
    int n = 0;
    for (const std::string& line : lines_of(result.out))
      n += line.find(") confirmed by") != line.npos;
    return n;
  }();
  EXPECT_LE(confirmed_lines, 2);
  EXPECT_TRUE(result.out.ends_with(not_sent_line(1040, 80) + summary_line(confirmed_lines, 40)))
      << result.out;
  EXPECT_EQ(file_text(unconfirmed), entries(40, confirmed_lines + 1));
}

// A server that stops answering altogether: the messages in flight are
// given up together, after their resends, and the rest are not sent at
// all, instead of a window of them at a time, each window waiting out the
// resends again.
TEST_F(RunBounds, AServerThatStopsAnsweringHasTheRestGivenUpTogether) {
  configure();
  const std::string unconfirmed = home.path() + "/unconfirmed";
  server.ignore = [](const Bytes& d, SelectiveServer&) {
    return command_of(d) == client_cmd::send_message;
  };
  const ProgramResult result =
      run({"-c", "--unconfirmed", unconfirmed, "-f", message_file(entries(100))});

  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, kUnconfirmed);
  EXPECT_EQ(result.err, "dovetel: The server " + server_name() +
                            " stopped answering: 84 messages were not sent\n");
  // One window went out, each message of it eight times.
  EXPECT_EQ(message_numbers().size(), 16u);
  EXPECT_EQ(messages().size(), 16u * 8u);
  std::string tail;
  for (int k = 17; k <= 100; ++k) tail += not_sent_line(1000 + k, 2 * k);
  tail += "Logging out\n" + summary_line(0, 100);
  EXPECT_TRUE(result.out.ends_with(tail)) << result.out;
  EXPECT_NE(result.out.find(given_up_line(1001, 2, 8)), std::string::npos);
  EXPECT_EQ(file_text(unconfirmed), entries(100));
}

// After the begin of its stored series the server sends only chatter: the
// series makes no progress, so the run ends five seconds after its begin,
// with the series unconfirmed. (This run pins that wait.)
TEST_F(RunBounds, AStoredSeriesThatNeverEndsIsWaitedForOnlyWhileItProgresses) {
  configure();
  bool begun = false;
  server.script = [&](const Bytes& d, SelectiveServer& s) {
    if (command_of(d) != client_cmd::contact_list || begun) return;
    begun = true;
    s.send_raw(ServerPacket(server_cmd::x1, 2));
  };
  server.tick = [&](SelectiveServer& s) {
    if (!begun) return;
    s.send_raw(chatter(next_server_sequence++));
  };
  const ProgramResult result = run({"-c", "-l", "2", "-f", message_file(entries(1))});

  ASSERT_FALSE(result.timed_out);
  EXPECT_TRUE(logged_out_while_ticking());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(
      result.out.ends_with(confirmed_line(1001, 2, 1) + "Logging out\n" + summary_line(1, 1)))
      << result.out;
  EXPECT_TRUE(server.with_command(client_cmd::ack_old_messages).empty());
}

// The quiet period (-w) waits for a pause in the messages that arrive, not
// in the server's traffic: chatter does not hold the run back.
TEST_F(RunBounds, ChatterDoesNotExtendTheQuietPeriod) {
  configure();
  server.tick = [&](SelectiveServer& s) { s.send_raw(chatter(next_server_sequence++)); };
  const ProgramResult result = run({"-c", "-w", "0.5", "-f", message_file(entries(1))});

  ASSERT_FALSE(result.timed_out);
  EXPECT_TRUE(logged_out_while_ticking());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(result.out.ends_with("Logging out\n" + summary_line(1, 1))) << result.out;
}

// Messages that keep arriving extend the quiet period, but by 10 seconds
// at the most. (This run pins that bound.)
TEST_F(RunBounds, MessagesExtendTheQuietPeriodByTenSecondsAtMost) {
  configure();
  bool logged_in = false;
  server.script = [&](const Bytes& d, SelectiveServer&) {
    logged_in = logged_in || command_of(d) == client_cmd::contact_list;
  };
  server.tick = [&](SelectiveServer& s) {
    if (!logged_in) return;
    s.send_raw(ServerPacket(server_cmd::online_message, next_server_sequence++)
                   .le32(4242)
                   .le16(message_type::text)
                   .le16(3)
                   .raw("hi")
                   .u8(0));
  };
  const ProgramResult result = run({"-c", "-w", "0.2", "-f", message_file(entries(1))});

  ASSERT_FALSE(result.timed_out);
  EXPECT_TRUE(logged_out_while_ticking());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(result.out.ends_with("Logging out\n" + summary_line(1, 1))) << result.out;
  // The messages came all along, and were shown.
  EXPECT_GT(result.out.find(": hi\n"), 0u);
}

// --timeout bounds the whole run: what is in flight when it runs out is
// reported, saved and the run logs out, with the status for messages not
// all confirmed. This run takes the time-out's second in real time.
TEST_F(RunBounds, TheTimeOutEndsAConfirmedRunWithWhatIsInFlightSaved) {
  configure();
  const std::string unconfirmed = home.path() + "/unconfirmed";
  server.ignore = [](const Bytes& d, SelectiveServer&) {
    return command_of(d) == client_cmd::send_message && recipient_of(d) == 1002;
  };
  const ProgramResult result =
      run({"-c", "--timeout", "1", "--unconfirmed", unconfirmed, "-f", message_file(entries(2))});

  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, kUnconfirmed);
  EXPECT_EQ(result.err, "dovetel: The run's time-out ran out after 1 s\n");
  EXPECT_TRUE(result.out.ends_with(confirmed_line(1001, 2, 1) + ended_first_line(1002, 4) +
                                   "Logging out\n" + summary_line(1, 2)))
      << result.out;
  EXPECT_EQ(server.with_command(client_cmd::logout).size(), 1u);
  EXPECT_EQ(file_text(unconfirmed), entries(2, 2));
}

// Before the login completes, the time-out ends the run as a failure, in
// either mode; a time-out shorter than the login's own five seconds wins.
TEST_F(RunBounds, ATimeOutBeforeTheLoginEndsTheRunAsAFailure) {
  configure();
  server.ignore = [](const Bytes& d, SelectiveServer&) {
    return command_of(d) == client_cmd::login;
  };
  for (const bool confirmed : {false, true}) {
    SCOPED_TRACE(confirmed ? "confirmed mode" : "default mode");
    std::vector<std::string> args = {"--timeout", "0.3", "-f", message_file(entries(1))};
    if (confirmed) args.insert(args.begin(), "-c");
    const ProgramResult result = run(args);

    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, kFailure);
    EXPECT_EQ(result.err, "dovetel: The run's time-out ran out after 0.3 s\n");
    EXPECT_TRUE(result.out.ends_with(confirmed ? "wait for login\n" + not_sent_line(1001, 2) +
                                                     summary_line(0, 1)
                                               : "wait for login\n"))
        << result.out;
  }
}

// In the default mode the time-out cuts the drains short: the run says how
// far it got, logs out and ends with the status for messages not all
// confirmed.
TEST_F(RunBounds, TheTimeOutCutsTheDefaultModesDrainsShort) {
  configure();
  const ProgramResult result = run({"--timeout", "0.5", "-f", message_file(entries(2))});

  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, kUnconfirmed);
  EXPECT_EQ(result.err,
            "dovetel: The run's time-out ran out after 0.5 s\n"
            "dovetel: 1 of 2 messages were sent\n");
  EXPECT_TRUE(result.out.ends_with("Sending plain message to: 1001\ngetResponses\nLogging out\n"))
      << result.out;
  ASSERT_EQ(server.with_command(client_cmd::logout).size(), 1u);
  EXPECT_EQ(message_numbers().size(), 1u);
}

}  // namespace
}  // namespace dovetel::test
