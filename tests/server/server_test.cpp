// dovetel-server end to end: the real server process, the library's session
// as one user and a client built from bytes as the other.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>

#include "dovetel/protocol.hpp"
#include "dovetel/wire.hpp"
#include "server_fixture.hpp"

namespace dovetel::test {
namespace {

int count_events_starting(const std::vector<std::string>& events, const std::string& prefix) {
  int n = 0;
  for (const auto& e : events) n += e.starts_with(prefix) ? 1 : 0;
  return n;
}

// The text of a stored (220) or online (260) message packet.
std::string message_text(const Bytes& packet) {
  const std::size_t at = command_of(packet) == server_cmd::stored_message ? 20 : 14;
  std::string text;
  for (std::size_t i = at; i < packet.size() && packet[i] != 0; ++i) {
    text.push_back(static_cast<char>(packet[i]));
  }
  return text;
}

std::string u(Uin uin) { return std::to_string(uin); }

// How many of the packets a client received are messages with this text.
std::size_t messages_with(const RawClient& client, std::uint16_t command,
                          const std::string& text) {
  std::size_t n = 0;
  for (const Bytes& p : client.received_with(command)) n += message_text(p) == text ? 1 : 0;
  return n;
}

// Whether a client received acknowledgements of all these numbers.
bool acknowledged(const RawClient& client, const std::vector<std::uint16_t>& sequences) {
  for (const std::uint16_t s : sequences) {
    bool found = false;
    for (const Bytes& p : client.received_with(server_cmd::ack)) found |= sequence_of(p) == s;
    if (!found) return false;
  }
  return true;
}

// Logs in as uin from a new client and returns the texts of the stored
// messages delivered between SRV_X1 and SRV_X2, oldest first.
std::vector<std::string> stored_texts_at_login(std::uint16_t port, Uin uin, const char* password) {
  RawClient client(port, uin);
  if (!client.login(password) || !client.wait_for(server_cmd::x2)) {
    ADD_FAILURE() << "no login for " << uin;
    return {};
  }
  std::vector<std::string> texts;
  for (const Bytes& p : client.received_with(server_cmd::stored_message)) {
    texts.push_back(message_text(p));
  }
  return texts;
}

TEST_F(ServerTest, LoginIsAnsweredAndEveryServerPacketAcknowledged) {
  server.start();
  ASSERT_TRUE(library_login(alice, kAlicePassword));
  // The login packet (sequence 1, with 2 inside it) and the two follow-ups
  // were acknowledged; the empty visible list used up 5 without a packet.
  EXPECT_TRUE(pump_until([this] {
    return has_event("server_ack 1") && has_event("server_ack 3") && has_event("server_ack 4");
  }));
  ASSERT_TRUE(sync());
  for (const char* ack : {"server_ack 1", "server_ack 3", "server_ack 4"}) {
    EXPECT_TRUE(has_event(ack)) << ack;
  }
  const std::string& out = server.output();
  EXPECT_NE(out.find(u(alice) + " logged in from 127.0.0.1:"), std::string::npos) << out;
  EXPECT_EQ(out.find("never acknowledged"), std::string::npos) << out;
  // The login reply stated the address the server saw.
  EXPECT_EQ(session.own_address, kLoopbackNetworkOrder);
}

TEST_F(ServerTest, WrongPasswordsAndUnknownUinsAreRefused) {
  server.start();
  const std::pair<Uin, const char*> cases[] = {{0, "not-her-password"}, {999999, "any-password"}};
  for (auto [uin, password] : cases) {
    if (uin == 0) uin = alice;
    SCOPED_TRACE(uin);
    recorder.events.clear();
    init_session(uin, password);
    ASSERT_GE(connect_server("127.0.0.1", server.port()), 0);
    login(kStatusOnline);
    EXPECT_TRUE(pump_until([this] { return has_event("disconnected"); }));
    EXPECT_FALSE(has_event("logged_in"));
    EXPECT_TRUE(server.wait_for_output("login of " + u(uin) + " from"));
    EXPECT_EQ(server.output().find(password), std::string::npos);
  }
}

// A right password is remembered: the next login with it is let in without
// the hash work, a wrong one still gets the full check and is refused, and
// with --login-cache 0 nothing is remembered.
TEST_F(ServerTest, ARightPasswordIsTakenAgainWithoutTheHashWork) {
  const std::string remembered = "its password was checked right lately";
  for (const bool cache : {true, false}) {
    SCOPED_TRACE(cache);
    if (!cache) server.stop();
    server.start(cache ? std::vector<std::string>{"--log-level", "2"}
                       : std::vector<std::string>{"--log-level", "2", "--login-cache", "0"});
    for (int k = 0; k < 2; ++k) {
      RawClient a(server.port(), alice);
      ASSERT_TRUE(a.login(kAlicePassword));
    }
    RawClient wrong(server.port(), alice);
    wrong.send_login("not-her-password");
    ASSERT_TRUE(wrong.wait_for(server_cmd::force_disconnect));
    const std::string& out = server.output();
    EXPECT_EQ(out.find(remembered) != std::string::npos, cache) << out;
    EXPECT_NE(out.find("refused: unknown UIN or wrong password"), std::string::npos) << out;
  }
}

TEST_F(ServerTest, OnlineMessagesAreRelayedOnceEachWay) {
  // A resend comes after 300 ms instead of a second.
  server.start({"--resend-interval", "300"});
  RawClient b(server.port(), bob);
  ASSERT_TRUE(b.login(kBobPassword));
  ASSERT_TRUE(library_login(alice, kAlicePassword));
  ASSERT_TRUE(b.sync());

  send_message(bob, "hello bob");  // six copies
  auto delivered = b.wait_for(server_cmd::online_message);
  ASSERT_TRUE(delivered);
  EXPECT_EQ(read_le32(delivered->data() + 6), alice);
  EXPECT_EQ(read_le16(delivered->data() + 10), message_type::text);
  EXPECT_EQ(message_text(*delivered), "hello bob");
  // Every copy was read before the keep-alive: whatever they relayed is
  // on its way to b.
  ASSERT_TRUE(sync());
  // A message b does not acknowledge is sent again after the resend
  // interval; "hello bob", sent before it, would have been sent again
  // before that, had it not been acknowledged.
  b.auto_ack = false;
  send_message(bob, "not acknowledged");
  ASSERT_TRUE(b.receive_until(
      [&] { return messages_with(b, server_cmd::online_message, "not acknowledged") >= 2; }));
  b.auto_ack = true;
  // Acknowledged, so never sent again; the copies were not relayed.
  EXPECT_EQ(messages_with(b, server_cmd::online_message, "hello bob"), 1u);

  b.send_text(alice, "hi alice");
  EXPECT_TRUE(
      pump_until([this] { return count_events_starting(recorder.events, "message ") > 0; }));
  // b's copies were all read before its keep-alive, and whatever they
  // relayed reached the session before the session's own keep-alive was
  // answered.
  ASSERT_TRUE(b.sync());
  ASSERT_TRUE(sync());
  ASSERT_EQ(count_events_starting(recorder.events, "message "), 1);
  EXPECT_NE(std::find_if(recorder.events.begin(), recorder.events.end(),
                         [&](const std::string& e) {
                           return e.starts_with("message " + u(bob) + " ") &&
                                  e.ends_with(" 'hi alice'");
                         }),
            recorder.events.end());
}

TEST_F(ServerTest, StoredMessagesWaitUntilTheRecipientConfirmsThem) {
  server.start();
  ASSERT_TRUE(library_login(alice, kAlicePassword));
  send_message(bob, "first");
  send_url(bob, "http://example.org", "see");
  ASSERT_TRUE(sync());
  EXPECT_TRUE(server.wait_for_output("message from " + u(alice) + " to " + u(bob) + " stored",
                                     5000, 2));

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    RawClient b(server.port(), bob);
    ASSERT_TRUE(b.login(kBobPassword));
    ASSERT_TRUE(b.wait_for(server_cmd::x2));
    // X1, the stored messages oldest first, X2.
    std::vector<std::uint16_t> order;
    for (const Bytes& p : b.received) {
      if (command_of(p) != server_cmd::ack) order.push_back(command_of(p));
    }
    EXPECT_EQ(order, (std::vector<std::uint16_t>{server_cmd::login_reply, server_cmd::x1,
                                                 server_cmd::stored_message,
                                                 server_cmd::stored_message, server_cmd::x2}));
    const auto stored = b.received_with(server_cmd::stored_message);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(read_le32(stored[0].data() + 6), alice);
    EXPECT_EQ(message_text(stored[0]), "first");
    EXPECT_EQ(read_le16(stored[1].data() + 16), message_type::url);
    EXPECT_EQ(message_text(stored[1]), "see\xFEhttp://example.org");
    // A date of this year.
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    EXPECT_NEAR(read_le16(stored[0].data() + 10), local.tm_year + 1900, 1);
    // The first login ends without confirming: the messages stay.
    if (round == 1) b.send(client_cmd::ack_old_messages);
    ASSERT_TRUE(b.sync());
    // The next login's packets reach the server's socket after this.
    b.send(client_cmd::logout, logout_body());
  }
  EXPECT_EQ(stored_texts_at_login(server.port(), bob, kBobPassword), std::vector<std::string>{});
}

TEST_F(ServerTest, StoredMessagesSurviveTheServerBeingKilled) {
  server.start();
  {
    RawClient a(server.port(), alice);
    ASSERT_TRUE(a.login(kAlicePassword));
    std::vector<std::uint16_t> sent;
    for (const char* text : {"one", "two", "three"}) sent.push_back(a.send_text(bob, text));
    // Acknowledged once stored.
    ASSERT_TRUE(a.receive_until([&] { return acknowledged(a, sent); }));
  }
  ASSERT_TRUE(server.wait_for_output("to " + u(bob) + " stored", 5000, 3));
  server.kill();
  server.start();
  EXPECT_EQ(stored_texts_at_login(server.port(), bob, kBobPassword),
            (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(ServerTest, WatchersHearOfLoginsStatusChangesAndLogouts) {
  server.start();
  add_contact(bob);
  ASSERT_TRUE(library_login(alice, kAlicePassword));
  ASSERT_TRUE(sync());

  RawClient b(server.port(), bob);
  ASSERT_TRUE(b.login(kBobPassword, 0x11));
  ASSERT_TRUE(
      pump_until([this] { return count_events_starting(recorder.events, "user_online") > 0; }));
  char expected[128];
  std::snprintf(expected, sizeof expected,
                "user_online %u status=00000011 address=7f000001 port=0000%04x real=7f000001", bob,
                b.local_port());
  EXPECT_TRUE(has_event(expected)) << recorder.events.back();

  b.send(client_cmd::status_change, Fields().le32(0x01));
  EXPECT_TRUE(pump_until([&] { return has_event("user_status " + u(bob) + " status=00000001"); }));

  b.send(client_cmd::logout, logout_body());
  EXPECT_TRUE(pump_until([&] { return has_event("user_offline " + u(bob)); }));

  // A contact already online is reported when the list arrives.
  RawClient b2(server.port(), bob);
  ASSERT_TRUE(b2.login(kBobPassword));
  ASSERT_TRUE(sync());
  recorder.events.clear();
  send_contact_list();
  EXPECT_TRUE(
      pump_until([this] { return count_events_starting(recorder.events, "user_online") > 0; }));
}

TEST_F(ServerTest, CopiesOfAClientPacketAreAcknowledgedEachButActedOnOnce) {
  server.start();
  add_contact(bob);
  ASSERT_TRUE(library_login(alice, kAlicePassword));
  RawClient b(server.port(), bob);
  ASSERT_TRUE(b.login(kBobPassword));
  ASSERT_TRUE(sync());
  recorder.events.clear();

  const std::uint16_t sequence = b.send(client_cmd::status_change, Fields().le32(0x20), 3);
  const auto acks = [&] {
    int n = 0;
    for (const Bytes& p : b.received_with(server_cmd::ack)) n += sequence_of(p) == sequence;
    return n;
  };
  EXPECT_TRUE(b.receive_until([&] { return acks() >= 3; }));
  // Every copy was read before the keep-alive: all their answers are here.
  ASSERT_TRUE(b.sync());
  EXPECT_EQ(acks(), 3);
  ASSERT_TRUE(sync());
  EXPECT_EQ(count_events_starting(recorder.events, "user_status"), 1);
}

TEST_F(ServerTest, AnUnacknowledgedPacketIsSentFiveTimesThenTheMessageIsKept) {
  // Five sends 50 ms apart instead of a second.
  server.start({"--resend-interval", "50"});
  RawClient b(server.port(), bob);
  ASSERT_TRUE(b.login(kBobPassword));
  ASSERT_TRUE(b.sync());
  b.auto_ack = false;
  {
    RawClient a(server.port(), alice);
    ASSERT_TRUE(a.login(kAlicePassword));
    const std::uint16_t sent = a.send_text(bob, "are you there");
    ASSERT_TRUE(a.receive_until([&] { return acknowledged(a, {sent}); }));
  }
  ASSERT_TRUE(server.wait_for_output("kept for later", 10000));
  // The server gave up after its last send: every send is here after this.
  ASSERT_TRUE(b.sync());
  const auto copies = b.received_with(server_cmd::online_message);
  ASSERT_EQ(copies.size(), 5u);
  for (const Bytes& p : copies) EXPECT_EQ(p, copies[0]);

  EXPECT_EQ(stored_texts_at_login(server.port(), bob, kBobPassword),
            std::vector<std::string>{"are you there"});
}

TEST_F(ServerTest, AMessageInFlightWhenItsRecipientLogsOutIsKept) {
  server.start();
  RawClient b(server.port(), bob);
  ASSERT_TRUE(b.login(kBobPassword));
  ASSERT_TRUE(b.sync());
  b.auto_ack = false;
  RawClient a(server.port(), alice);
  ASSERT_TRUE(a.login(kAlicePassword));
  a.send_text(bob, "catch me");
  ASSERT_TRUE(b.wait_for(server_cmd::online_message));
  b.send(client_cmd::logout, logout_body());
  ASSERT_TRUE(server.wait_for_output("kept for later"));

  EXPECT_EQ(stored_texts_at_login(server.port(), bob, kBobPassword),
            std::vector<std::string>{"catch me"});
}

// Directory requests, laid out by hand on the library's connection; the
// library decodes the replies into its hooks.
class Directory : public ServerTest {
 protected:
  void request(std::uint16_t command, const Bytes& body) {
    const std::uint16_t sequence = session.sequence++;
    const Bytes packet = Fields()
                             .le16(kProtocolVersion)
                             .le16(command)
                             .le16(sequence)
                             .le32(session.own_uin)
                             .raw(body);
    send_packet(get_socket(), packet.data(), packet.size());
  }
};

TEST_F(Directory, InformationSearchesAndOwnDetails) {
  server.start();
  ASSERT_TRUE(library_login(alice, kAlicePassword));
  ASSERT_TRUE(sync());

  struct Case {
    const char* name;
    std::uint16_t command;
    Bytes body;
    std::vector<std::string> events;
  };
  const std::string bob_found =
      "user_found " + u(bob) + " 'bob' 'Bob' 'Builder' 'bob@example.org' auth=0";
  const Case cases[] = {
      {"basic information",
       client_cmd::info_request,
       Fields().le16(7).le32(bob),
       {"info_reply " + u(bob) + " 'bob' 'Bob' 'Builder' 'bob@example.org' auth=0"}},
      {"extended information",
       client_cmd::ext_info_request,
       Fields().le16(8).le32(bob),
       {"ext_info " + u(bob) +
        " 'Leeds' 44 -1 'West' 33 1 '555-0100' 'bob.example.org' 'builds things'"}},
      {"search by UIN",
       client_cmd::search_uin,
       Fields().le16(9).le32(bob),
       {bob_found, "search_done"}},
      {"search by UIN, nobody",
       client_cmd::search_uin,
       Fields().le16(9).le32(4242),
       {"search_done"}},
      {"search by nick, any case",
       client_cmd::search_user,
       Fields().le16(10).text("BOB").text("").text("").text(""),
       {bob_found, "search_done"}},
      {"search by last name and e-mail",
       client_cmd::search_user,
       Fields().le16(10).text("").text("").text("builder").text("bob@example.org"),
       {bob_found, "search_done"}},
      {"search with nothing given finds nobody",
       client_cmd::search_user,
       Fields().le16(10).text("").text("").text("").text(""),
       {"search_done"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder.events.clear();
    request(c.command, c.body);
    pump_until([&] { return recorder.events.size() >= c.events.size() + 1; });
    // Every answer to the request was sent before the keep-alive's.
    ASSERT_TRUE(sync());
    std::vector<std::string> events;
    for (const auto& e : recorder.events) {
      if (!e.starts_with("server_ack")) events.push_back(e);
    }
    EXPECT_EQ(events, c.events);
  }

  recorder.events.clear();
  request(client_cmd::update_info, Fields()
                                       .le16(12)
                                       .text("ally")
                                       .text("Alice")
                                       .text("Hargreaves")
                                       .text("ally@example.org")
                                       .u8(0));
  ASSERT_TRUE(sync());
  request(client_cmd::info_request, Fields().le16(11).le32(alice));
  EXPECT_TRUE(pump_until([&] {
    return has_event("info_reply " + u(alice) +
                     " 'ally' 'Alice' 'Hargreaves' 'ally@example.org' auth=0");
  }));
}

Bytes registration_request(const std::string& password) {
  return Fields()
      .le16(kProtocolVersion)
      .le16(client_cmd::register_user)
      .le16(1)
      .le16(2)
      .le16(static_cast<std::uint16_t>(password.size()))
      .raw(password)
      .le32(0x72)
      .le32(0);
}

TEST_F(ServerTest, RegistrationOnlyWhenAllowed) {
  server.start();
  {
    RawClient r(server.port(), 0);
    r.send_raw(registration_request("new-secret"));
    EXPECT_TRUE(server.wait_for_output("refused: not enabled"));
    // A packet from nobody logged in is answered with a forced disconnect,
    // after everything sent for the request before it.
    r.send(client_cmd::keep_alive);
    ASSERT_TRUE(r.wait_for(server_cmd::force_disconnect));
    EXPECT_TRUE(r.received_with(server_cmd::new_uin).empty());
    EXPECT_EQ(r.received_with(server_cmd::ack).size(), 1u);
  }
  server.stop();
  server.start({"--allow-registration"});
  RawClient r(server.port(), 0);
  r.send_raw(registration_request("new-secret"));
  auto reply = r.wait_for(server_cmd::new_uin);
  ASSERT_TRUE(reply);
  const Uin fresh = read_le32(reply->data() + 8);
  EXPECT_GT(fresh, bob);
  // A repeated request from the same client gets the same account.
  r.send_raw(registration_request("new-secret"));
  auto again = r.wait_for(server_cmd::new_uin);
  ASSERT_TRUE(again);
  EXPECT_EQ(read_le32(again->data() + 8), fresh);
  EXPECT_EQ(server.output().find("new-secret"), std::string::npos);

  ASSERT_TRUE(library_login(fresh, "new-secret"));
}

TEST_F(ServerTest, MalformedDatagramsChangeNothing) {
  server.start();
  RawClient b(server.port(), bob);
  ASSERT_TRUE(b.login(kBobPassword));
  std::vector<Bytes> garbage = {
      {},
      {2},
      hex("02 00 e8 03 01 00 00"),
      // A login whose password count runs past the end.
      Fields().le16(2).le16(client_cmd::login).le16(9).le32(alice).le32(0).le16(500).raw("x"),
      // A registration whose password runs past the end.
      Fields().le16(2).le16(client_cmd::register_user).le16(9).le16(2).le16(300).raw("x"),
  };
  std::mt19937 random(12345);
  for (int i = 0; i < 300; ++i) {
    Bytes junk(random() % 64);
    for (auto& byte : junk) byte = static_cast<std::uint8_t>(random());
    if (i % 3 == 0 && junk.size() >= 4) write_le16(junk.data() + 2, client_cmd::login);
    garbage.push_back(junk);
  }
  RawClient stranger(server.port(), alice);
  for (const Bytes& d : garbage) stranger.send_raw(d);
  // The same truncated commands from a logged-in client.
  for (std::uint16_t command :
       {client_cmd::send_message, client_cmd::contact_list, client_cmd::search_user,
        client_cmd::update_info, client_cmd::info_request, client_cmd::status_change}) {
    b.send(command, Fields().u8(0xFF));
  }
  b.send(client_cmd::contact_list, Fields().u8(200).le32(alice));
  b.send(client_cmd::send_message, Fields().le32(alice).le16(1).le16(900).raw("cut"));
  // Everything above was read before b's keep-alive.
  ASSERT_TRUE(b.sync());

  ASSERT_TRUE(server.running());
  ASSERT_TRUE(library_login(alice, kAlicePassword));
  send_message(bob, "still here");
  ASSERT_TRUE(b.wait_for(server_cmd::online_message));
  EXPECT_EQ(message_text(b.received_with(server_cmd::online_message).back()), "still here");
}

// With a fifth of the datagrams lost and a tenth doubled each way, every
// message still arrives, and the client reports each one once.
TEST_F(ServerTest, EveryMessageArrivesOnceAtTwentyPercentLoss) {
  // The server sends again every 100 ms instead of every second.
  server.start({"--drop-in", "0.2", "--drop-out", "0.2", "--duplicate-in", "0.1", "--duplicate-out",
                "0.1", "--seed", "7", "--resend-interval", "100"});
  init_session(bob, kBobPassword);
  ASSERT_GE(connect_server("127.0.0.1", server.port()), 0);
  bool logged_in = false;
  // A login or its reply may be lost: it is tried again after a second.
  for (int attempt = 0; attempt < 10 && !logged_in; ++attempt) {
    login(kStatusOnline);
    logged_in = pump_until([this] { return has_event("logged_in"); }, 1000);
  }
  ASSERT_TRUE(logged_in);
  RawClient a(server.port(), alice);
  bool sender_in = false;
  for (int attempt = 0; attempt < 10 && !sender_in; ++attempt) {
    a.send_login(kAlicePassword);
    sender_in = a.wait_for(server_cmd::login_reply, 1000).has_value();
  }
  ASSERT_TRUE(sender_in);

  std::set<std::string> sent;
  for (int i = 0; i < 10; ++i) {
    const std::string text = "message " + std::to_string(i);
    a.send_text(bob, text);
    sent.insert(text);
    a.take_queued();
    handle_queued();
  }
  const auto got_texts = [&] {
    std::map<std::string, int> got;
    for (const auto& e : recorder.events) {
      if (!e.starts_with("message ")) continue;
      got[e.substr(e.find('\'') + 1, e.size() - e.find('\'') - 2)]++;
    }
    return got;
  };
  EXPECT_TRUE(pump_until([&] { return got_texts().size() >= sent.size(); }, 8000));
  // What more can come are further sends of packets already sent. The
  // server stops sending one after its fifth send: a message to alice that
  // she never acknowledges, sent after every message to bob, is given up on
  // after all of theirs were.
  a.auto_ack = false;
  send_message(alice, "never acknowledged");
  const std::string given_up = "message from " + u(bob) + " to " + u(alice) + " kept for later";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server.output().find(given_up) == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    pump_until([] { return false; }, 50);
  }
  ASSERT_NE(server.output().find(given_up), std::string::npos) << server.output();
  // Everything the server sent before it read a's keep-alive is queued at
  // the session then.
  ASSERT_TRUE(a.sync());
  handle_queued();
  std::map<std::string, int> got = got_texts();
  for (const std::string& text : sent) EXPECT_EQ(got[text], 1) << text;
  EXPECT_EQ(got.size(), sent.size());
}

}  // namespace
}  // namespace dovetel::test
