// The receiving side: which server packet makes the client log, answer and
// report what, the duplicate rule, re-login, and the end of the connection.
#include <gtest/gtest.h>
#include <poll.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "dovetel/client.hpp"
#include "dovetel/wire.hpp"
#include "support/incoming_fixture.hpp"

namespace dovetel::test {
namespace {

const LogLine kAcking{4, "Acking\n"};


struct CommandCase {
  const char* name;
  Bytes datagram;
  std::vector<std::string> answers;  // in the order sent
  std::vector<LogLine> logs;
  std::vector<std::string> events;
  std::function<void()> setup = [] {};
};

using Dispatch = IncomingTest;

TEST_F(Dispatch, EachServerCommandLogsAnswersAndReportsInItsOrder) {
  const CommandCase cases[] = {
      {"server acknowledgement: reported, not answered",
       ServerPacket(10, 99),
       {},
       {{4, "The server acknowledged the command\n"}},
       {"server_ack 99"}},
      {"new UIN reply: logged from offset 8, nothing else",
       ServerPacket(70, 3).le16(0xFFFF).le32(555666),
       {},
       {{4, "The new uin is 555666\n"}},
       {}},
      {"login reply: acknowledged before the follow-up packets, hook last",
       ServerPacket(90, 1).le32(kOwnUin).raw(hex("c0 00 02 01")).le32(0),
       acks(1) + std::vector<std::string>{"1100/100", "1030/101"},
       {{4, "Login successful, UIN: 123456789, IP: 192.0.2.1\n"}, kAcking},
       {"logged_in"},
       [] { session.login_pending = true; }},
      {"login reply with a visible contact also sends the visible list",
       ServerPacket(90, 1).le32(kOwnUin).raw(hex("0a 00 00 01")),
       acks(1) + std::vector<std::string>{"1100/100", "1030/101", "1710/102"},
       {{4, "Login successful, UIN: 123456789, IP: 10.0.0.1\n"}, kAcking},
       {"logged_in"},
       [] {
         session.login_pending = true;
         add_contact(777);
         set_contact_visible(777);
       }},
      {"login reply that no login awaits: dropped unanswered",
       ServerPacket(90, 1).le32(kOwnUin).raw(hex("0a 00 00 01")),
       {},
       {{2, "Dropped a login reply (seq 0001) that no login awaits\n"}},
       {}},
      {"login reply for another UIN: dropped unanswered though a login awaits",
       ServerPacket(90, 1).le32(kOwnUin + 1).raw(hex("0a 00 00 01")),
       {},
       {{2, "Dropped a login reply for UIN 123456790, not ours\n"}},
       {},
       [] { session.login_pending = true; }},
      {"search done: hook, then acknowledged",
       ServerPacket(160, 2),
       acks(2),
       {{4, "Search done\n"}, kAcking},
       {"search_done"}},
      {"stored message: the packet's date, decoded, then acknowledged",
       ServerPacket(220, 3).le32(4242).le16(2001).u8(2).u8(3).u8(4).u8(5).le16(1).le16(3).raw(
           std::string_view("hi\0", 3)),
       acks(3),
       {{4, "Instant message from 4242:\nhi\n"}, kAcking},
       {"message 4242 04:05 3.2.2001 'hi'"}},
      {"SRV_X2: acknowledged, then old messages confirmed",
       ServerPacket(230, 4),
       acks(4) + std::vector<std::string>{"1090/100"},
       {{4, "Acknowleged SRV_X2 (Done old messages)\n"}, kAcking},
       {}},
      {"server busy: a new login at once, no acknowledgement",
       ServerPacket(250, 6),
       {"1000/100"},
       {{3, "Server is busy, please try again\n"}},
       {}},
      {"SRV_X1: acknowledged",
       ServerPacket(540, 8),
       acks(8),
       {{4, "Acknowleged SRV_X1 (Begin messages)\n"}, kAcking},
       {}},
      {"unknown command: logged with its body size, acknowledged",
       ServerPacket(999, 5).raw(Bytes(14, 0xAB)),
       acks(5),
       {{3, "Unhandled message 03e7, Version: 2, Sequence: 0005, Size: 14\n"}, kAcking},
       {}},
      {"version is not tested",
       ServerPacket(540, 9, 0x7777),
       acks(9),
       {{4, "Acknowleged SRV_X1 (Begin messages)\n"}, kAcking},
       {}},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.name);
    session.sequence = kFirstSequence;
    session.seen_sequences.fill(0);
    session.stored_series = {};
    session.login_pending = false;
    clear_contacts();
    logs.clear();
    events.clear();
    c.setup();
    deliver(c.datagram);
    EXPECT_EQ(answers(), c.answers);
    EXPECT_EQ(logs, c.logs);
    EXPECT_EQ(events, c.events);
  }
}

// Only the reply to a login the session sent, naming the own UIN, logs it
// in. Any other is dropped unanswered: its acknowledgement would prove this
// address to the server for somebody else's login. A copy of the reply
// acted on is acknowledged again, as every copy is.
TEST_F(Dispatch, OnlyTheReplyToALoginThatAwaitsItIsActedOn) {
  const auto reply = [](std::uint16_t sequence, Uin uin) {
    return ServerPacket(90, sequence).le32(uin).raw(hex("c0 00 02 01"));
  };
  const auto queued = [this] {
    std::vector<std::string> out;
    for (const Bytes& d : peer.queued()) out.push_back(summary(d));
    return out;
  };
  const auto dropped = [](std::uint16_t sequence) {
    char line[80];
    std::snprintf(line, sizeof line, "Dropped a login reply (seq %04x) that no login awaits\n",
                  sequence);
    return std::vector<LogLine>{{2, line}};
  };
  const std::vector<std::string> none;

  login(kStatusOnline);  // numbers 100 and 101
  EXPECT_EQ(queued(), std::vector<std::string>{"1000/100"});
  logs.clear();
  deliver(reply(40, kOwnUin + 1));
  EXPECT_EQ(queued(), none);
  EXPECT_EQ(logs,
            (std::vector<LogLine>{{2, "Dropped a login reply for UIN 123456790, not ours\n"}}));
  EXPECT_EQ(is_seen(40), 0);

  deliver(reply(41, kOwnUin));
  EXPECT_EQ(queued(), acks(41) + std::vector<std::string>({"1100/102", "1030/103"}));
  EXPECT_EQ(events, std::vector<std::string>{"logged_in"});

  // Logged in: another reply is not awaited, and not a copy.
  logs.clear();
  deliver(reply(42, kOwnUin));
  EXPECT_EQ(queued(), none);
  EXPECT_EQ(logs, dropped(42));
  EXPECT_EQ(is_seen(42), 0);
  deliver(reply(41, kOwnUin));
  EXPECT_EQ(queued(), acks(41));

  // A busy server: the login it asks for is sent, and its reply acted on.
  // (The empty visible list took number 104.)
  deliver(ServerPacket(250, 43));
  EXPECT_EQ(queued(), std::vector<std::string>{"1000/105"});
  deliver(reply(44, kOwnUin));
  EXPECT_EQ(queued(), acks(44) + std::vector<std::string>({"1100/107", "1030/108"}));
  EXPECT_EQ(events, (std::vector<std::string>{"logged_in", "logged_in"}));

  // A reply that comes after the logout is not acted on.
  login(kStatusOnline);
  logout();
  queued();
  logs.clear();
  deliver(reply(45, kOwnUin));
  EXPECT_EQ(queued(), none);
  EXPECT_EQ(logs, dropped(45));
  EXPECT_EQ(events.size(), 2u);
}

TEST_F(Dispatch, LoginReplyAddressGoesOutInTheNextLogin) {
  session.login_pending = true;
  deliver(ServerPacket(90, 1).le32(kOwnUin).raw(hex("c0 00 02 01")));
  answers_raw();
  login(kStatusOnline);
  const auto sent = answers_raw();
  ASSERT_EQ(sent.size(), 1u);
  // Header 10, port 4, password "secret" with count and zero 9, one fixed
  // number 4: the address follows at offset 27.
  EXPECT_EQ(Bytes(sent[0].begin() + 27, sent[0].begin() + 31), hex("c0 00 02 01"));
}

TEST_F(Dispatch, ARepeatedSequenceNumberIsAcknowledgedAgainButNotHandled) {
  const std::pair<const char*, Bytes> cases[] = {
      {"online message", ServerPacket(260, 0x0101).le32(4242).le16(1).le16(2).raw("x")},
      {"stored message", ServerPacket(220, 0x0102).le32(4242)},
      {"user online", ServerPacket(110, 0x0103).le32(4242)},
      {"info reply",
       ServerPacket(280, 0x0104).le16(0).le32(4242).text("").text("").text("").text("")},
      {"login reply", ServerPacket(90, 0x0105).le32(kOwnUin)},
      {"search done", ServerPacket(160, 0x0106)},
      {"unknown command", ServerPacket(999, 0x0108)},
  };
  for (const auto& [name, datagram] : cases) {
    SCOPED_TRACE(name);
    session.login_pending = true;
    deliver(datagram);
    answers_raw();
    logs.clear();
    events.clear();
    const std::uint16_t sequence = read_le16(datagram.data() + 4);
    const std::uint16_t command = read_le16(datagram.data() + 2);
    deliver(datagram);
    EXPECT_EQ(answers(), acks(sequence));
    char line[64];
    std::snprintf(line, sizeof line, "Ignored a message cmd %04x, seq %04x\n", command, sequence);
    EXPECT_EQ(logs, (std::vector<LogLine>{{3, line}, kAcking}));
    EXPECT_EQ(events, std::vector<std::string>{});
  }
}

TEST_F(Dispatch, AcknowledgementsAndNewUinsAreHandledEveryTime) {
  events.clear();
  deliver(ServerPacket(10, 7));
  deliver(ServerPacket(10, 7));
  EXPECT_EQ(events, times(2, "server_ack 7"));
  EXPECT_EQ(answers(), std::vector<std::string>{});
  logs.clear();
  deliver(ServerPacket(70, 9).le16(0).le32(31337));
  deliver(ServerPacket(70, 9).le16(0).le32(31337));
  EXPECT_EQ(logs,
            (std::vector<LogLine>{{4, "The new uin is 31337\n"}, {4, "The new uin is 31337\n"}}));
}

TEST_F(Dispatch, AServerAcknowledgementLeavesItsNumberFreeForServerPackets) {
  deliver(ServerPacket(10, 7));
  EXPECT_EQ(is_seen(7), 0);
  deliver(ServerPacket(540, 7));
  EXPECT_EQ(answers(), acks(7));
  EXPECT_EQ(is_seen(7), 1);
}

TEST_F(Dispatch, ServerBusyLogsInAgainWithTheLastStatusAndForgetsSeenNumbers) {
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"status never set: offline", [] {}},
      {"status set to occupied", [] { set_status(0x11); }},
  };
  for (const auto& [name, setup] : cases) {
    SCOPED_TRACE(name);
    setup();
    answers_raw();
    deliver(ServerPacket(540, 30));
    deliver(ServerPacket(250, 31));
    const auto sent = answers_raw();
    ASSERT_EQ(sent.size(), 7u);  // six acknowledgements of 30, one login
    EXPECT_EQ(summary(sent[6]).substr(0, 5), "1000/");
    // The status follows the address and one fixed byte.
    EXPECT_EQ(read_le32(sent[6].data() + 32), session.last_status);
    // The login cleared the bitmap: packet 30 is handled again.
    logs.clear();
    deliver(ServerPacket(540, 30));
    EXPECT_EQ(logs, (std::vector<LogLine>{{4, "Acknowleged SRV_X1 (Begin messages)\n"}, kAcking}));
    answers_raw();
  }
}

// A forced disconnect ends the connection like a failed read: reported once,
// not answered, the socket closed, so that a loop that calls
// process_incoming until it is logged in returns at once instead of waiting
// for ever on a socket nobody writes to.
TEST_F(Dispatch, ForcedDisconnectClosesTheSocketAndIsReportedOnce) {
  logs.clear();
  deliver(ServerPacket(240, 1));
  EXPECT_EQ(logs, (std::vector<LogLine>{{2, "Server has forced us to disconnect\n"}}));
  EXPECT_EQ(events, std::vector<std::string>{"disconnected"});
  EXPECT_EQ(answers(), std::vector<std::string>{});
  EXPECT_FALSE(session.udp_open);

  logs.clear();
  process_incoming();
  poll_incoming();
  EXPECT_TRUE(logs.empty());
  EXPECT_EQ(events, std::vector<std::string>{"disconnected"});
  EXPECT_LT(send_contact_list(), 0);
}

TEST_F(Dispatch, SeenBitmapHoldsOneBitPerNumberLowBitFirst) {
  const struct {
    std::uint16_t sequence;
    std::size_t byte;
    std::uint8_t bit;
  } cases[] = {{0, 0, 0x01}, {9, 1, 0x02}, {15, 1, 0x80}, {65535, 8191, 0x80}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sequence);
    session.seen_sequences.fill(0);
    EXPECT_EQ(is_seen(c.sequence), 0);
    mark_seen(c.sequence);
    EXPECT_EQ(is_seen(c.sequence), 1);
    EXPECT_EQ(session.seen_sequences[c.byte], c.bit);
    EXPECT_EQ(is_seen(static_cast<std::uint16_t>(c.sequence ^ 1)), 0);
  }
  init_session(kOwnUin, "secret");
  EXPECT_EQ(is_seen(65535), 0);
}

TEST_F(Dispatch, LogLevelThreeKeepsOnlyTheLinesOfLevelThreeAndBelow) {
  session.log_level = 3;
  session.login_pending = true;
  deliver(ServerPacket(90, 1).le32(kOwnUin));
  deliver(ServerPacket(540, 2));
  deliver(ServerPacket(540, 2));
  deliver(ServerPacket(999, 3).raw("ab"));
  EXPECT_EQ(logs, (std::vector<LogLine>{
                      {3, "Ignored a message cmd 021c, seq 0002\n"},
                      {3, "Unhandled message 03e7, Version: 2, Sequence: 0003, Size: 2\n"}}));
}

TEST_F(Dispatch, LogLevelOneShowsNoneOfTheDispatchLinesUntilTheConnectionEnds) {
  session.log_level = 1;
  deliver(ServerPacket(540, 2));
  deliver(ServerPacket(540, 2));
  deliver(ServerPacket(999, 3));
  deliver(ServerPacket(250, 5));
  EXPECT_EQ(logs, std::vector<LogLine>{});
  disconnect_server();
  process_incoming();
  EXPECT_EQ(logs, (std::vector<LogLine>{{1, "Connection terminated\n"}}));
}

// Short and long datagrams: every field the datagram does not hold reads as
// zero, whatever the datagram before it held.
TEST_F(Dispatch, FieldsBeyondTheDatagramReadAsZero) {
  session.login_pending = true;
  deliver(ServerPacket(90, 1).le32(kOwnUin).raw(hex("c0 00 02 01")));
  deliver(ServerPacket(260, 2).le32(4242).le16(1).le16(40).raw(std::string(40, 'A')));
  answers_raw();
  logs.clear();
  events.clear();

  // The reply to a second login ends after the UIN: the address is 0.0.0.0.
  session.login_pending = true;
  deliver(ServerPacket(90, 3).le32(kOwnUin));
  EXPECT_EQ(session.own_address, 0u);
  // One that ends inside the UIN names nobody's: dropped.
  session.login_pending = true;
  deliver(ServerPacket(90, 6).le16(0x0102));
  // A stored message that ends inside its date: month, day and the rest
  // are zero, the text empty.
  deliver(ServerPacket(220, 4).le32(4242).le16(2001));
  // An online message that ends after its sender: type 0, empty text.
  deliver(ServerPacket(260, 5).le32(4242));
  // A single byte: command and sequence 0, a negative body size.
  deliver(hex("02"));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], "logged_in");
  EXPECT_EQ(events[1], "message 4242 00:00 0.0.2001 ''");
  EXPECT_TRUE(events[2].starts_with("message 4242 ")) << events[2];
  EXPECT_TRUE(events[2].ends_with(" ''")) << events[2];
  EXPECT_EQ(logs.front(), (LogLine{4, "Login successful, UIN: 123456789, IP: 0.0.0.0\n"}));
  EXPECT_NE(std::find(logs.begin(), logs.end(),
                      LogLine{2, "Dropped a login reply for UIN 258, not ours\n"}),
            logs.end());
  EXPECT_EQ(logs.back(), kAcking);
  EXPECT_EQ(logs[logs.size() - 2],
            (LogLine{3, "Unhandled message 0000, Version: 2, Sequence: 0000, Size: -5\n"}));
}

TEST_F(Dispatch, ADatagramLongerThanTheBufferIsCutAndItsTextEndsThere) {
  // 2000 bytes of an unknown command arrive as 1030.
  deliver(ServerPacket(999, 1).raw(Bytes(1994, 0x41)));
  EXPECT_EQ(logs.front().text, "Unhandled message 03e7, Version: 2, Sequence: 0001, Size: 1024\n");
  events.clear();
  // An online message whose text has no zero byte ends at the datagram's
  // end: exactly full, and cut.
  for (std::size_t text_size : {1016u, 1500u}) {
    SCOPED_TRACE(text_size);
    events.clear();
    deliver(ServerPacket(260, static_cast<std::uint16_t>(text_size))
                .le32(4242)
                .le16(1)
                .le16(0xFFFF)
                .raw(std::string(text_size, 'B')));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].ends_with(" '" + std::string(1016, 'B') + "'"));
  }
}

TEST_F(Dispatch, OnlineMessageCarriesTheLocalTimeOfArrival) {
  std::time_t before = std::time(nullptr);
  deliver(ServerPacket(260, 1).le32(4242).le16(1).le16(3).raw(std::string_view("hi\0", 3)));
  std::time_t after = std::time(nullptr);
  auto expected = [](std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    char line[64];
    std::snprintf(line, sizeof line, "message 4242 %02d:%02d %d.%d.%d 'hi'", local.tm_hour,
                  local.tm_min, local.tm_mday, local.tm_mon + 1, local.tm_year + 1900);
    return std::string(line);
  };
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0] == expected(before) || events[0] == expected(after)) << events[0];
  EXPECT_EQ(answers(), acks(1));
}

TEST_F(Dispatch, PollIncomingHandlesOneWaitingDatagramAndNeverWaits) {
  poll_incoming();
  EXPECT_EQ(events, std::vector<std::string>{});
  peer.send(ServerPacket(10, 1));
  peer.send(ServerPacket(10, 2));
  ASSERT_TRUE(client_readable(2000));
  poll_incoming();
  EXPECT_EQ(events, std::vector<std::string>{"server_ack 1"});
  poll_incoming();
  EXPECT_EQ(events, (std::vector<std::string>{"server_ack 1", "server_ack 2"}));
  poll_incoming();
  EXPECT_EQ(events.size(), 2u);
}

// The end of the connection: the client's next read after its datagram met
// a closed port reports the refusal.
class ConnectionEnd : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    peer = std::make_unique<LoopbackPeer>();
    ASSERT_GE(connect_server("127.0.0.1", peer->port()), 0);
    init_session(123456789, "secret");
    capture_logs(4);
    recorder.install();
  }

  std::unique_ptr<LoopbackPeer> peer;
  HookRecorder recorder;
};

TEST_F(ConnectionEnd, AFailedReadClosesTheSocketAndReportsOnce) {
  peer.reset();
  // One datagram only: a second send would itself collect the refusal.
  send_login_followup();
  pollfd p{get_socket(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  logs.clear();
  process_incoming();
  EXPECT_EQ(logs, (std::vector<LogLine>{{1, "Connection terminated\n"}}));
  EXPECT_EQ(recorder.events, std::vector<std::string>{"disconnected"});
  EXPECT_FALSE(session.udp_open);

  // Later calls do not touch the closed descriptor, report nothing more and
  // return at once.
  logs.clear();
  poll_incoming();
  process_incoming();
  process_incoming();
  EXPECT_EQ(recorder.events, std::vector<std::string>{"disconnected"});
  EXPECT_TRUE(logs.empty());
  EXPECT_LT(send_contact_list(), 0);
}

}  // namespace
}  // namespace dovetel::test
