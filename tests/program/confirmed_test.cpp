// Confirmed mode (-c) of the real program against a scripted server that
// confirms, or stays silent about, what it chooses: each message goes out
// once and again until confirmed or given up, a line per message and a
// summary, the exit status, and the --unconfirmed file.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <set>

#include "confirmed_fixture.hpp"

namespace dovetel::test {
namespace {

TEST_F(ConfirmedTest, EachMessageGoesOutOnceWhenTheServerConfirmsItAtOnce) {
  const std::string path = configure();
  const std::string file = message_file("1001\nhello$world\n1002\nsecond\n1003\nthird\n");
  const std::string unconfirmed = home.path() + "/unconfirmed";
  const ProgramResult result = run({"-c", "-w", "0", "--unconfirmed", unconfirmed, "-f", file});

  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "Loading config from " + path + "\n" + kBanner +
                            "--> got uin 1001\n    got message hello$world\n"
                            "--> got uin 1002\n    got message second\n"
                            "--> got uin 1003\n    got message third\n"
                            "No more messages found\n" +
                            kLoginAndDrain +
                            "Sending plain message to: 1001\n"
                            "Sending plain message to: 1002\n"
                            "Sending plain message to: 1003\n" +
                            confirmed_line(1001, 2, 1) + confirmed_line(1002, 4, 1) +
                            confirmed_line(1003, 6, 1) + "Logging out\n" + summary_line(3, 3));

  // One datagram per message, each under a number of its own.
  const auto sent = messages();
  ASSERT_EQ(sent.size(), 3u);
  std::set<std::uint16_t> sequences;
  for (const Arrival& a : sent) sequences.insert(sequence_of(a.datagram));
  EXPECT_EQ(sequences.size(), 3u);
  EXPECT_EQ(recipient_of(sent[0].datagram), 1001u);
  EXPECT_EQ(message_text_of(sent[0].datagram), "hello\r\nworld");
  EXPECT_EQ(recipient_of(sent[1].datagram), 1002u);
  EXPECT_EQ(recipient_of(sent[2].datagram), 1003u);
  EXPECT_EQ(message_type_of(sent[2].datagram), message_type::text);
  EXPECT_EQ(server.with_command(client_cmd::login).size(), 1u);
  ASSERT_EQ(server.with_command(client_cmd::logout).size(), 1u);
  EXPECT_EQ(command_of(server.received.back().datagram), client_cmd::logout);
  // Everything confirmed: no file.
  EXPECT_FALSE(file_exists(unconfirmed));
}

// The one run that waits for real resends: the server never confirms the
// second message, which goes out eight times, byte for byte, after 200 ms,
// then waits doubled up to a second, and is given up.
TEST_F(ConfirmedTest, AMessageNeverConfirmedIsGivenUpAfterEightSendsAndSaved) {
  configure();
  const std::string file = message_file("1001\nfirst\n1002\nnever$confirmed\n1003\nthird\n");
  // A file already there is replaced whole, and gets the private mode.
  const std::string unconfirmed = home.write_file("unconfirmed", "1\nstale entry\n");
  chmod(unconfirmed.c_str(), 0644);
  server.ignore = [](const Bytes& d, SelectiveServer&) {
    return command_of(d) == client_cmd::send_message && recipient_of(d) == 1002;
  };
  const ProgramResult result = run({"-c", "-w", "0", "--unconfirmed", unconfirmed, "-f", file});

  EXPECT_EQ(result.status, kUnconfirmed);
  EXPECT_EQ(result.err, "");
  EXPECT_NE(result.out.find(confirmed_line(1001, 2, 1)), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(confirmed_line(1003, 6, 1)), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(given_up_line(1002, 4, 8)), std::string::npos) << result.out;
  EXPECT_TRUE(result.out.ends_with("Logging out\n" + summary_line(2, 3))) << result.out;

  std::vector<Arrival> resent;
  for (const Arrival& a : messages()) {
    if (recipient_of(a.datagram) == 1002) {
      resent.push_back(a);
    } else {
      EXPECT_EQ(message_text_of(a.datagram), recipient_of(a.datagram) == 1001 ? "first" : "third");
    }
  }
  EXPECT_EQ(messages().size(), resent.size() + 2) << "the confirmed ones went out once";
  ASSERT_EQ(resent.size(), 8u);
  EXPECT_EQ(message_text_of(resent[0].datagram), "never\r\nconfirmed");
  const long expected_ms[] = {200, 400, 800, 1000, 1000, 1000, 1000};
  for (std::size_t i = 1; i < resent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(resent[i].datagram, resent[0].datagram);
    const long waited = milliseconds_between(resent[i - 1].at, resent[i].at);
    EXPECT_GE(waited, expected_ms[i - 1] - 20);
    EXPECT_LE(waited, expected_ms[i - 1] + 500);
  }

  EXPECT_EQ(file_text(unconfirmed), "1002\nnever$confirmed\n");
  EXPECT_EQ(file_mode(unconfirmed), 0600u);
  // Written through a temporary file beside it, which is gone.
  int beside = 0;
  for (const auto& entry : std::filesystem::directory_iterator(home.path())) {
    if (entry.path().filename().string().starts_with("unconfirmed")) ++beside;
  }
  EXPECT_EQ(beside, 1);
}

// Twenty messages, sixteen at most in flight. The server confirms the first
// two, ignores the rest and, when the first of them comes again, goes away:
// the run ends as a lost connection, with the two confirmed lines, a line
// for every other entry, and those entries in the --unconfirmed file.
TEST_F(ConfirmedTest, AServerGoneMidRunEndsItAndSavesEveryUnconfirmedEntry) {
  configure();
  std::string text;
  std::string rest;
  for (int k = 1; k <= 20; ++k) {
    const std::string entry = std::to_string(1000 + k) + "\nmessage " + std::to_string(k) + "\n";
    text += entry;
    if (k > 2) rest += entry;
  }
  const std::string file = message_file(text);
  const std::string unconfirmed = home.path() + "/unconfirmed";
  std::vector<std::uint16_t> confirmed;
  std::set<std::uint16_t> ignored;
  server.ignore = [&](const Bytes& d, SelectiveServer& s) {
    if (command_of(d) != client_cmd::send_message) return false;
    const std::uint16_t sequence = sequence_of(d);
    if (std::find(confirmed.begin(), confirmed.end(), sequence) != confirmed.end()) return false;
    if (confirmed.size() < 2) {
      confirmed.push_back(sequence);
      return false;
    }
    if (!ignored.insert(sequence).second) s.close();
    return true;
  };
  const ProgramResult result = run({"-c", "-w", "0", "--unconfirmed", unconfirmed, "-f", file});

  EXPECT_EQ(result.status, kFailure);
  EXPECT_EQ(result.err, "dovetel: Connection to server lost. Exiting.\ndovetel: The server " +
                            server_name() + " refused the connection or cannot be reached\n");
  EXPECT_NE(result.out.find(confirmed_line(1001, 2, 1)), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(confirmed_line(1002, 4, 1)), std::string::npos) << result.out;
  std::string tail;
  for (int k = 3; k <= 18; ++k) tail += ended_first_line(1000 + k, 2 * k);
  for (int k = 19; k <= 20; ++k) tail += not_sent_line(1000 + k, 2 * k);
  tail += summary_line(2, 20);
  EXPECT_TRUE(result.out.ends_with(tail)) << result.out;
  EXPECT_EQ(result.out.find("Logging out"), std::string::npos);

  // Sixteen went out at first, two more for the two confirmed; the last
  // two entries never.
  std::set<std::uint16_t> distinct;
  for (const Arrival& a : messages()) {
    distinct.insert(sequence_of(a.datagram));
    EXPECT_LT(recipient_of(a.datagram), 1019u);
  }
  EXPECT_EQ(distinct.size(), 18u);

  EXPECT_EQ(file_text(unconfirmed), rest);
  EXPECT_EQ(file_mode(unconfirmed), 0600u);
}

TEST_F(ConfirmedTest, ALostLoginIsSentAgainUnderItsNumberAndTheRunSucceeds) {
  configure();
  bool lost = false;
  server.ignore = [&](const Bytes& d, SelectiveServer&) {
    if (command_of(d) != client_cmd::login || lost) return false;
    lost = true;
    return true;
  };
  const ProgramResult result = run({"-c", "-w", "0", "-f", message_file("1001\nafter all\n")});

  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(result.err, "");
  const auto logins = server.with_command(client_cmd::login);
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(logins[1].datagram, logins[0].datagram);
  const long waited = milliseconds_between(logins[0].at, logins[1].at);
  EXPECT_GE(waited, 180);
  EXPECT_LE(waited, 1500);
  EXPECT_NE(result.out.find("wait for login\nlogged in\n"), std::string::npos) << result.out;
  EXPECT_TRUE(
      result.out.ends_with(confirmed_line(1001, 2, 1) + "Logging out\n" + summary_line(1, 1)))
      << result.out;
  EXPECT_EQ(messages().size(), 1u);
}

// A server that never answers the login: the login goes out again, byte for
// byte, within the 5-second budget, then the run ends as a time-out with a
// line for every entry, none of them sent, and all of them saved.
TEST_F(ConfirmedTest, ALoginNeverAnsweredEndsTheRunWithEveryEntrySaved) {
  configure();
  server.ignore = [](const Bytes& d, SelectiveServer&) {
    return command_of(d) == client_cmd::login;
  };
  const std::string text = "1001\nfirst\n1002\nsecond$line\n";
  const std::string unconfirmed = home.path() + "/unconfirmed";
  const ProgramResult result =
      run({"-c", "-w", "0", "--unconfirmed", unconfirmed, "-f", message_file(text)});

  EXPECT_EQ(result.status, kFailure);
  EXPECT_EQ(result.err, "dovetel: Login timeout. Exiting.\ndovetel: No answer from the server " +
                            server_name() + "\n");
  EXPECT_TRUE(result.out.ends_with("wait for login\n" + not_sent_line(1001, 2) +
                                   not_sent_line(1002, 4) + summary_line(0, 2)))
      << result.out;
  const auto logins = server.with_command(client_cmd::login);
  ASSERT_GE(logins.size(), 4u);
  for (const Arrival& a : logins) EXPECT_EQ(a.datagram, logins[0].datagram);
  EXPECT_LE(milliseconds_between(logins.front().at, logins.back().at), 5000);
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(file_text(unconfirmed), text);
  EXPECT_EQ(file_mode(unconfirmed), 0600u);
}

// The beginning of the stored series lost on its first way: the server's
// copy of it comes after the end. The series is over all the same, so the
// run logs out at once rather than waiting for another end.
TEST_F(ConfirmedTest, ALateCopyOfTheStoredSeriesBeginningDoesNotHoldTheRunBack) {
  configure();
  server.script = [](const Bytes& d, SelectiveServer& s) {
    if (command_of(d) != client_cmd::contact_list) return;
    // The login reply was number 1; the series' beginning 2, its end 3.
    s.send_raw(ServerPacket(server_cmd::x2, 3));
    s.send_raw(ServerPacket(server_cmd::x1, 2));
  };
  const ProgramResult result = run({"-c", "-w", "0", "-f", message_file("1001\nhello\n")});

  EXPECT_EQ(result.status, 0) << result.err;
  const auto sent = messages();
  const auto logouts = server.with_command(client_cmd::logout);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_LE(milliseconds_between(sent[0].at, logouts[0].at), 1000);
  EXPECT_EQ(server.with_command(client_cmd::ack_old_messages).size(), 1u);
}

// The beginning of the stored series lost, and a stored message too, and
// the server's copies of both come only after the run's quiet period: the
// messages that did arrive show that a series is under way, so the run
// waits for the missing one and confirms the whole series before it logs
// out.
TEST_F(ConfirmedTest, StoredMessagesWithoutTheBeginningHoldTheRunUntilTheSeriesIsWhole) {
  configure();
  const auto stored = [](std::uint16_t sequence, const char* text) {
    return ServerPacket(server_cmd::stored_message, sequence).raw(stored_message(1001, text));
  };
  std::optional<SteadyClock::time_point> end_acknowledged;
  bool sent_again = false;
  server.script = [&](const Bytes& d, SelectiveServer& s) {
    // The login reply was number 1; the beginning 2 and the first stored
    // message 3 are lost; the second is 4, the end 5.
    if (command_of(d) == client_cmd::contact_list) {
      s.send_raw(stored(4, "second"));
      s.send_raw(ServerPacket(server_cmd::x2, 5));
    }
    if (command_of(d) == client_cmd::ack && sequence_of(d) == 5 && !end_acknowledged) {
      end_acknowledged = s.now();
    }
  };
  // What was lost, sent again a second after the end was acknowledged: well
  // after the program's quiet period of 0.2 s.
  server.tick = [&](SelectiveServer& s) {
    if (sent_again || !end_acknowledged ||
        s.now() < *end_acknowledged + std::chrono::seconds(1)) {
      return;
    }
    sent_again = true;
    s.send_raw(stored(3, "first"));
    s.send_raw(ServerPacket(server_cmd::x1, 2));
  };
  const ProgramResult result = run({"-c", "-w", "0.2", "-f", message_file("")});

  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(sent_again) << result.out;
  EXPECT_NE(result.out.find("(stored): second"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("(stored): first"), std::string::npos) << result.out;
  EXPECT_EQ(server.with_command(client_cmd::ack_old_messages).size(), 1u);
}

}  // namespace
}  // namespace dovetel::test
