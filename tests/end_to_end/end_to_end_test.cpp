// The real dovetel program against the real dovetel-server: messages
// between two users, online and stored, across a server restart, presence
// and a wrong password.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "dovetel/protocol.hpp"
#include "end_to_end_fixture.hpp"
#include "support/program_run.hpp"
#include "support/raw_client.hpp"
#include "support/server_packet.hpp"
#include "support/server_process.hpp"

namespace dovetel::test {
namespace {

TEST_F(EndToEnd, AMessageToAnOfflineUserIsStoredSurvivesARestartAndArrivesOnce) {
  drain_briefly();
  // Writes both users' configs as well, so every later run depends on it.
  start();
  const ProgramResult sent =
      alice.send({"-f", alice.messages(std::to_string(bob.uin) + "\nwhile you were out\n")});
  ASSERT_EQ(sent.status, 0) << sent.out << sent.err;
  // Awaited before the stop, so that the restart comes only once the server has reported the
  // message as stored.
  EXPECT_TRUE(server.wait_for_output("message from " + std::to_string(alice.uin) + " to " +
                                     std::to_string(bob.uin) + " stored"));

  server.stop();
  // The users' configs are written again from server.port(), so their runs find the restarted
  // server even if its port has changed.
  start();

  // With an empty message file bob has nothing to send; his runs are there for what the login
  // brings.
  const std::string empty = bob.messages("");
  const ProgramResult first = bob.send({"-l", "4", "-f", empty});
  EXPECT_EQ(first.status, 0) << first.err;
  // An exact count, so a message delivered twice fails just as a missing one does.
  EXPECT_EQ(occurrences(first.out, received_from_alice("while you were out")), 1u) << first.out;

  // Confirmed, so deleted: the next login brings nothing.
  EXPECT_TRUE(server.wait_for_output(std::to_string(bob.uin) + " confirmed 1 stored message\n"));
  const ProgramResult second = bob.send({"-l", "4", "-f", empty});
  EXPECT_EQ(second.status, 0) << second.err;
  // Looks for the heading rather than alice's text, so that a message of any content fails.
  EXPECT_EQ(second.out.find("Instant message"), std::string::npos) << second.out;
}

// Bob's run drains until the server has been quiet for two seconds after
// his login, and the message comes within them.
TEST_F(EndToEnd, AMessageToAUserOnlineArrivesAtOnce) {
  alice.quiet_period = kBriefQuietPeriod;
  bob.quiet_period = "2";
  start();
  // Unlike send(), which waits for the program to end, this leaves bob's run going while alice
  // sends; finish() collects its output.
  ProgramRun receiver(bob.options({"-l", "4", "-f", bob.messages("")}));
  // Alice must not send before this, or her message could be stored instead of delivered online.
  ASSERT_TRUE(server.wait_for_output(std::to_string(bob.uin) + " logged in"));
  const ProgramResult sent = alice.send(
      {"-f", alice.messages(std::to_string(bob.uin) + "\nare you there?$second line\n")});
  const ProgramResult received = receiver.finish();

  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(received.status, 0) << received.err;
  EXPECT_NE(server.output().find("message from " + std::to_string(alice.uin) + " to " +
                                 std::to_string(bob.uin) + " delivered online"),
            std::string::npos)
      << server.output();
  // The $ in alice's text reaches bob as a line break: "are you there?$second line" is printed as
  // two lines parted by \r\n.
  EXPECT_EQ(occurrences(received.out, received_from_alice("are you there?\r\nsecond line")), 1u)
      << received.out;
}

// Bob, a client that lists alice, hears of her login and logout, and gets
// her message in between.
TEST_F(EndToEnd, ContactsHearOfTheSendersLoginAndLogout) {
  drain_briefly();
  start();
  RawClient watcher(server.port(), bob.uin);
  ASSERT_TRUE(watcher.login(bob.password));
  // One contact: a count byte of 1, then alice's UIN in four little-endian bytes. It goes out
  // before alice's run starts, so that her login is still to come.
  watcher.send(client_cmd::contact_list, Fields().u8(1).le32(alice.uin));

  ProgramRun sender(alice.options({"-f", alice.messages(std::to_string(bob.uin) + "\nhi bob\n")}));
  // The logout is expected last, so once it is here the login and the message should already be in
  // watcher.received.
  const auto offline = watcher.wait_for(server_cmd::user_offline, 60000);
  const ProgramResult sent = sender.finish();
  EXPECT_EQ(sent.status, 0) << sent.err;

  ASSERT_TRUE(offline.has_value());
  const auto online = watcher.received_with(server_cmd::user_online);
  const auto messages = watcher.received_with(server_cmd::online_message);
  // The sizes are asserted, not just expected, because element 0 of each is read below.
  ASSERT_EQ(online.size(), 1u);
  ASSERT_EQ(messages.size(), 1u);
  // Reads four bytes, lowest first: A0 86 01 00 gives 0x000186A0, which is 100000.
  auto le32 = [](const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | b[at + 3] << 24);
  };
  EXPECT_EQ(le32(online[0], kServerHeaderSize), alice.uin);
  EXPECT_EQ(le32(*offline, kServerHeaderSize), alice.uin);
  EXPECT_EQ(le32(messages[0], kServerHeaderSize), alice.uin);
  // In order: online, the message, offline.
  std::vector<std::uint16_t> order;
  // Packets with other commands are skipped, so only the order of these three kinds counts.
  for (const Bytes& p : watcher.received) {
    const std::uint16_t c = command_of(p);
    if (c == server_cmd::user_online || c == server_cmd::online_message ||
        c == server_cmd::user_offline) {
      order.push_back(c);
    }
  }
  const std::vector<std::uint16_t> expected = {server_cmd::user_online, server_cmd::online_message,
                                               server_cmd::user_offline};
  EXPECT_EQ(order, expected);
}

TEST_F(EndToEnd, AWrongPasswordIsRefusedAndNeverLogged) {
  start();
  // The account keeps the password it was made with in SetUp; this changes only what alice's
  // program will send, and only once point_at has rewritten her config.
  alice.password = "not-hers";
  alice.point_at(server.port());
  const ProgramResult result =
      alice.send({"-f", alice.messages(std::to_string(bob.uin) + "\nnever sent\n")});
  EXPECT_EQ(result.status, kFailure);
  EXPECT_NE(result.out.find("2 Server has forced us to disconnect\n"), std::string::npos)
      << result.out;
  // The whole of stderr is compared, so any additional line fails too.
  EXPECT_EQ(result.err, "dovetel: Connection to server lost. Exiting.\n"
                        "dovetel: The server 127.0.0.1:" +
                            std::to_string(server.port()) + " refused the login of UIN " +
                            std::to_string(alice.uin) + "\n");
  // Awaited first, since the searches for absent text below would also succeed on a log that had
  // not yet reached the login.
  EXPECT_TRUE(server.wait_for_output("login of " + std::to_string(alice.uin) + " from"));
  EXPECT_NE(server.output().find("refused"), std::string::npos);
  EXPECT_EQ(server.output().find("not-hers"), std::string::npos);
  EXPECT_EQ(server.output().find("never sent"), std::string::npos);
}

}  // namespace
}  // namespace dovetel::test
