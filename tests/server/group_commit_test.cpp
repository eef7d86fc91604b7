// Messages to an offline user are committed together at the end of a turn
// of the loop, and each is acknowledged only after its commit; a mailbox at
// its quota refuses more without acknowledging them.
#include <string>
#include <vector>

#include "direct_server_fixture.hpp"

namespace dovetel::test {
namespace {

using server::Clock;

class GroupCommit : public DirectServer {
 protected:
  void SetUp() override {
    DirectServer::SetUp();
    log_in(a, alice, "alice-pass", t0);
  }

  Bytes message_to_bob(std::uint16_t sequence, const std::string& text) {
    return client_packet(client_cmd::send_message, sequence, alice, text_message_body(bob, text));
  }
  void receive_only(const Bytes& d) {
    const server::Endpoint at = server::Endpoint::ipv4(INADDR_LOOPBACK, a.port());
    instance->receive(at, d.data(), d.size(), t0);
  }
  // The numbers of the acknowledgements alice's client got.
  std::vector<std::uint16_t> acknowledged() {
    std::vector<std::uint16_t> numbers;
    for (const Bytes& d : a.queued()) {
      if (command_of(d) == server_cmd::ack) numbers.push_back(sequence_of(d));
    }
    return numbers;
  }
  std::vector<std::string> bobs_texts() {
    std::vector<std::string> texts;
    for (const server::StoredMessage& m : store->messages_for(bob)) texts.push_back(m.text);
    return texts;
  }

  LoopbackPeer a;
  const Clock::time_point t0 = Clock::now();
};

TEST_F(GroupCommit, StoredMessagesAreAcknowledgedOnlyAfterTheirCommit) {
  for (std::uint16_t n = 10; n < 15; ++n) receive_only(message_to_bob(n, "m" + std::to_string(n)));
  // A copy of one still waiting is acknowledged with it, not before.
  receive_only(message_to_bob(12, "m12"));
  EXPECT_EQ(acknowledged(), std::vector<std::uint16_t>{});
  EXPECT_EQ(bobs_texts(), std::vector<std::string>{});

  instance->flush();
  EXPECT_EQ(acknowledged(), (std::vector<std::uint16_t>{10, 11, 12, 13, 14, 12}));
  EXPECT_EQ(bobs_texts(), (std::vector<std::string>{"m10", "m11", "m12", "m13", "m14"}));

  // Everything leaves at the end of the turn, but other packets do not
  // wait for the commit: a keep-alive behind a message is acknowledged
  // before it.
  receive_only(message_to_bob(20, "m20"));
  receive_only(client_packet(client_cmd::keep_alive, 21, alice));
  EXPECT_EQ(acknowledged(), std::vector<std::uint16_t>{});
  instance->flush();
  EXPECT_EQ(acknowledged(), (std::vector<std::uint16_t>{21, 20}));
}

// Quota 2: the third message is refused and never acknowledged, however
// often it comes, and nothing of it is kept. Once bob has taken and
// confirmed his messages, the same packet sent again is taken.
TEST_F(GroupCommit, AFullMailboxRefusesWithoutAnAcknowledgement) {
  make_server([](server::ServeOptions& o) { o.mailbox_quota = 2; });
  log_in(a, alice, "alice-pass", t0);
  from(a, message_to_bob(30, "one"), t0);
  from(a, message_to_bob(31, "two"), t0);
  EXPECT_EQ(acknowledged(), (std::vector<std::uint16_t>{30, 31}));
  for (int attempt = 0; attempt < 3; ++attempt) {
    from(a, message_to_bob(32, "three"), t0);
    EXPECT_EQ(acknowledged(), std::vector<std::uint16_t>{});
  }
  EXPECT_EQ(bobs_texts(), (std::vector<std::string>{"one", "two"}));

  LoopbackPeer b;
  log_in(b, bob, "bob-pass", t0);
  from(b, client_packet(client_cmd::ack_old_messages, 5, bob), t0);
  from(b, client_packet(client_cmd::logout, 6, bob), t0);
  EXPECT_EQ(bobs_texts(), std::vector<std::string>{});

  from(a, message_to_bob(32, "three"), t0);
  EXPECT_EQ(acknowledged(), std::vector<std::uint16_t>{32});
  EXPECT_EQ(bobs_texts(), std::vector<std::string>{"three"});
}

}  // namespace
}  // namespace dovetel::test
