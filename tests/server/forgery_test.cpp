// Datagrams that someone who can forge source addresses sends, handed to
// the server from the addresses they name: none of them ends a session that
// belongs to somebody else or keeps a dead one alive.
#include <algorithm>
#include <string>
#include <chrono>
#include <string_view>
#include <vector>

#include "direct_server_fixture.hpp"

namespace dovetel::test {
namespace {

using server::Clock;

class Forgery : public DirectServer {
 protected:
  // Alice logged in at a and bob at b, each on the other's contact list.
  void SetUp() override {
    DirectServer::SetUp();
    log_in(a, alice, "alice-pass", t0);
    from(a, client_packet(client_cmd::contact_list, 3, alice, Fields().u8(1).le32(bob)), t0);
    take(a, alice, t0);
    log_in(b, bob, "bob-pass", t0);
    from(b, client_packet(client_cmd::contact_list, 3, bob, Fields().u8(1).le32(alice)), t0);
    take(b, bob, t0);
    take(a, alice, t0);  // bob online
  }

  // Whether alice's session at a still stands: a keep-alive from her is
  // acknowledged, not answered with a forced disconnect.
  bool alice_still_there(Clock::time_point at) {
    from(a, client_packet(client_cmd::keep_alive, next_alice_sequence++, alice), at);
    return take(a, alice, at) == std::vector<std::uint16_t>{server_cmd::ack};
  }

  Clock::time_point later(int seconds) const { return t0 + std::chrono::seconds(seconds); }

  LoopbackPeer a;
  LoopbackPeer b;
  const Clock::time_point t0 = Clock::now();
  std::uint16_t next_alice_sequence = 10;
};

// A login from alice's address with a wrong password, for any UIN (hers,
// bob's, one that does not exist): refused, and her session stays. Nothing
// is sent to her address, which has a session.
TEST_F(Forgery, AWrongLoginFromASessionsAddressLeavesTheSession) {
  for (const server::Uin uin : {alice, bob, server::Uin{424242}}) {
    SCOPED_TRACE(uin);
    from(a, client_packet(client_cmd::login, 77, uin, login_body(a.port(), "guess", 0, 2)),
         later(1));
    const auto answers = take(a, alice, later(1));
    EXPECT_EQ(std::count(answers.begin(), answers.end(), server_cmd::force_disconnect), 0);
    EXPECT_TRUE(alice_still_there(later(1)));
  }
  // Bob, her contact, never heard that she went offline.
  for (const std::uint16_t command : take(b, bob, later(1))) {
    EXPECT_NE(command, server_cmd::user_offline);
  }
}

// The same wrong login from an address without a session is told so.
TEST_F(Forgery, AWrongLoginFromANewAddressIsAnsweredWithAForcedDisconnect) {
  LoopbackPeer stranger;
  from(stranger,
       client_packet(client_cmd::login, 1, alice, login_body(stranger.port(), "guess", 0, 2)),
       later(1));
  const auto answers = take(stranger, alice, later(1));
  EXPECT_EQ(std::count(answers.begin(), answers.end(), server_cmd::force_disconnect), 1);
  EXPECT_TRUE(alice_still_there(later(1)));
}

// A packet from alice's address that names bob: dropped without an answer,
// so her client is not told to disconnect, and bob's session is untouched.
TEST_F(Forgery, APacketNamingAnotherUinIsDroppedWithoutAnAnswer) {
  from(a, client_packet(client_cmd::send_message, 50, bob,
                        Fields().le32(alice).le16(1).le16(3).raw("hi").u8(0)),
       later(1));
  EXPECT_EQ(take(a, alice, later(1)), std::vector<std::uint16_t>{});
  EXPECT_EQ(take(b, bob, later(1)), std::vector<std::uint16_t>{});
  EXPECT_TRUE(alice_still_there(later(1)));
  // From an address with no session at all, the same packet still gets
  // the forced disconnect that tells a client to log in again.
  LoopbackPeer stranger;
  from(stranger, client_packet(client_cmd::keep_alive, 1, bob), later(1));
  EXPECT_EQ(take(stranger, bob, later(1)), std::vector<std::uint16_t>{server_cmd::force_disconnect});
}

// Acknowledgements of numbers that are not in flight to alice keep nothing
// alive: two silent minutes still take her offline, and bob is told.
TEST_F(Forgery, AcknowledgementsOfNumbersNotInFlightDoNotKeepASessionAlive) {
  for (int k = 0; k < 20; ++k) {
    from(a, client_packet(client_cmd::ack, static_cast<std::uint16_t>(1000 + k * 997), alice),
         later(100 + k));
  }
  // Bob keeps talking.
  from(b, client_packet(client_cmd::keep_alive, 20, bob), later(110));
  take(b, bob, later(110));
  instance->on_timer(later(121));
  const auto told = take(b, bob, later(121));
  EXPECT_NE(std::find(told.begin(), told.end(), server_cmd::user_offline), told.end());
  EXPECT_FALSE(alice_still_there(later(122)));
}

// A right login from an address ends the session it had there, as a client
// that logs in again from the same port expects.
TEST_F(Forgery, ARightLoginEndsTheSessionAtItsAddress) {
  from(a, client_packet(client_cmd::login, 90, bob, login_body(a.port(), "bob-pass", 0, 2)),
       later(1));
  take(a, bob, later(1));
  const auto told = take(b, bob, later(1));
  // Bob's earlier session at b is ended in favour of the new one at a.
  EXPECT_NE(std::find(told.begin(), told.end(), server_cmd::force_disconnect), told.end());
  EXPECT_FALSE(alice_still_there(later(2)));
}

// Messages from alice to carol, who is offline, as her client sends them:
// each acknowledged once it is stored.
class ForgedNumbers : public Forgery {
 protected:
  void SetUp() override {
    Forgery::SetUp();
    carol = store->add_account({}, "carol-pass");
  }
  Bytes message(std::uint16_t sequence) {
    return client_packet(client_cmd::send_message, sequence, alice,
                         text_message_body(carol, "note " + std::to_string(sequence)));
  }
  // The acknowledgements alice received, by number.
  std::vector<std::uint16_t> acknowledged() {
    std::vector<std::uint16_t> numbers;
    for (const Bytes& d : a.queued()) {
      if (command_of(d) == server_cmd::ack) numbers.push_back(sequence_of(d));
    }
    return numbers;
  }
  server::Uin carol = 0;
};

// A keep-alive under alice's UIN and address, numbered far ahead of hers or
// under the very numbers she uses next, sent before her messages and
// between them: every real message is stored once and acknowledged, and a
// copy of each is acknowledged again without a second row.
TEST_F(ForgedNumbers, AForgedPacketNeverMakesARealMessagePassForACopy) {
  from(a, client_packet(client_cmd::keep_alive, 20000, alice), later(1));
  EXPECT_EQ(acknowledged(), std::vector<std::uint16_t>{}) << "far ahead: dropped";
  for (std::uint16_t n = 10; n < 15; ++n) {
    from(a, client_packet(client_cmd::keep_alive, n, alice), later(1));  // guessed
  }
  EXPECT_EQ(acknowledged().size(), 5u);
  std::vector<std::uint16_t> expected;
  for (std::uint16_t n = 10; n < 15; ++n) {
    from(a, message(n), later(2));
    from(a, client_packet(client_cmd::keep_alive, n, alice, Fields().le32(n)), later(2));
    from(a, message(n), later(2));  // its copy
    expected.insert(expected.end(), {n, n, n});
  }
  EXPECT_EQ(acknowledged(), expected);
  EXPECT_EQ(store->messages_for(carol).size(), 5u);
}

// What the server cannot keep is not acknowledged, however often it comes:
// a message to a UIN that does not exist, and one too long to deliver.
TEST_F(ForgedNumbers, WhatCannotBeKeptIsNotAcknowledged) {
  const Bytes unknown = client_packet(client_cmd::send_message, 10, alice,
                                      text_message_body(999999, "to nobody"));
  const Bytes too_long =
      client_packet(client_cmd::send_message, 11, alice,
                    text_message_body(carol, std::string(server::Server::kMaxRelayedText + 1, 'x')));
  for (int k = 0; k < 3; ++k) {
    from(a, unknown, later(1));
    from(a, too_long, later(1));
  }
  EXPECT_EQ(acknowledged(), std::vector<std::uint16_t>{});
  EXPECT_TRUE(store->messages_for(carol).empty());
  // The numbers stay open: the next message under one of them is kept.
  from(a, message(10), later(2));
  EXPECT_EQ(acknowledged(), std::vector<std::uint16_t>{10});
  EXPECT_EQ(store->messages_for(carol).size(), 1u);
}

// Acknowledgements of every number from bob's address while a message to
// him is in flight, his own number last: past a few guesses his
// acknowledgements stop counting as delivery, so the message stays stored
// for his next login, and a forged confirmation deletes nothing.
TEST_F(ForgedNumbers, AnAcknowledgementSprayDelaysAMessageButLosesNothing) {
  from(a, client_packet(client_cmd::send_message, 10, alice, text_message_body(bob, "in flight")),
       later(1));
  std::uint16_t number = 0;
  for (const Bytes& d : b.queued()) {
    if (command_of(d) == server_cmd::online_message) number = sequence_of(d);
  }
  ASSERT_EQ(store->messages_for(bob).size(), 1u) << "stored until bob has it";
  for (std::uint32_t k = 1; k <= 65536; ++k) {
    from(b, client_packet(client_cmd::ack, static_cast<std::uint16_t>(number + k), bob), later(2));
  }
  from(b, client_packet(client_cmd::ack_old_messages, 40, bob), later(2));
  const auto kept = store->messages_for(bob);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].text, "in flight");
}

// Without guesses, bob's acknowledgement of the relayed message deletes it.
TEST_F(ForgedNumbers, ARealAcknowledgementDeletesTheRelayedMessage) {
  from(a, client_packet(client_cmd::send_message, 10, alice, text_message_body(bob, "in flight")),
       later(1));
  ASSERT_EQ(store->messages_for(bob).size(), 1u);
  take(b, bob, later(1));
  EXPECT_TRUE(store->messages_for(bob).empty());
}

// A login with the right password of another account (the forger's own,
// carol's, with a full mailbox) sent from alice's address: alice's client
// acknowledges what it gets under her own UIN, which proves nothing for
// carol. Alice's session stays, bob never hears she went offline, carol's
// mailbox never reaches alice's address, and the waiting login ends
// unannounced once its time for the proof has passed.
TEST_F(ForgedNumbers, ALoginOfAnotherAccountAtASessionsAddressWaitsForItsProof) {
  std::vector<server::NewMessage> mailbox(50, server::NewMessage{carol, bob, 1, "for carol", 1000});
  store->store_messages(mailbox.data(), mailbox.size());
  from(a, client_packet(client_cmd::login, 300, carol, login_body(a.port(), "carol-pass", 0, 2)),
       later(1));
  const auto answers = take(a, alice, later(1));
  EXPECT_EQ(std::count(answers.begin(), answers.end(), server_cmd::stored_message), 0);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), server_cmd::force_disconnect), 0);
  EXPECT_TRUE(alice_still_there(later(2)));
  instance->on_timer(later(40));
  for (const std::uint16_t command : take(a, alice, later(40))) {
    EXPECT_EQ(command, server_cmd::login_reply) << "only the reply is sent again";
  }
  EXPECT_TRUE(alice_still_there(later(41)));
  for (const std::uint16_t command : take(b, bob, later(41))) {
    EXPECT_NE(command, server_cmd::user_offline);
  }
  EXPECT_EQ(store->messages_for(carol).size(), 50u);
}

// A registration is parsed before anything is answered: a malformed one
// draws nothing back, not even an acknowledgement, and not even from an
// address that registered before (whose well-formed repeat gets its UIN).
TEST_F(DirectServer, OnlyAWellFormedRegistrationIsAnswered) {
  allow_registration();
  LoopbackPeer client;
  const auto request = [](std::uint16_t sequence, std::uint16_t length, std::string_view password) {
    return Bytes(Fields().le16(2).le16(client_cmd::register_user).le16(sequence).le16(2)
                     .le16(length).raw(password));
  };
  const auto answers = [&client] {
    std::vector<std::uint16_t> commands;
    for (const Bytes& d : client.queued()) commands.push_back(command_of(d));
    return commands;
  };
  const auto t = Clock::now();
  const std::vector<std::uint16_t> nothing;
  const std::vector<std::uint16_t> registered = {server_cmd::ack, server_cmd::new_uin};

  from(client, request(1, 300, "x"), t);  // the length runs past the end
  EXPECT_EQ(answers(), nothing);
  from(client, request(2, 3, std::string_view("a\0b", 3)), t);  // a zero byte
  EXPECT_EQ(answers(), nothing);
  from(client, request(3, 0, ""), t);  // no password
  EXPECT_EQ(answers(), nothing);

  from(client, request(4, 6, "secret"), t);
  EXPECT_EQ(answers(), registered);
  from(client, request(5, 300, "x"), t);
  EXPECT_EQ(answers(), nothing);
  from(client, request(6, 6, "secret"), t);
  EXPECT_EQ(answers(), registered);
}

}  // namespace
}  // namespace dovetel::test
