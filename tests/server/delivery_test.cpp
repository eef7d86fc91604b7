// How the server sends to a client: nothing but the login reply before the
// client's address has acknowledged it, and never more than three times
// the bytes that came from that address; then the mailbox through a window
// of 32 unacknowledged packets, each stored message once.
#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "direct_server_fixture.hpp"
#include "support/text_search.hpp"

namespace dovetel::test {
namespace {

using server::Clock;

class Delivery : public DirectServer {
 protected:
  // n stored messages for uin, "stored 0" .. "stored n-1", from bob.
  void fill_mailbox(server::Uin uin, int n) {
    std::vector<server::NewMessage> messages(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      messages[static_cast<std::size_t>(i)] = {uin, bob, 1, "stored " + std::to_string(i), 1000};
    }
    store->store_messages(messages.data(), messages.size());
  }

  Bytes login_of(LoopbackPeer& peer, server::Uin uin, const std::string& password) {
    return client_packet(client_cmd::login, 1, uin, login_body(peer.port(), password, 0, 2));
  }

  // The text of a stored message: after sender, date, time and type, a
  // counted text.
  Clock::time_point later(int seconds) const { return t0 + std::chrono::seconds(seconds); }

  const Clock::time_point t0 = Clock::now();
};

std::size_t total_size(const std::vector<Bytes>& datagrams) {
  std::size_t n = 0;
  for (const Bytes& d : datagrams) n += d.size();
  return n;
}

// A login with the right password from an address that never acknowledges
// anything (its source was forged, say), for an account with a full
// mailbox: over the whole life of the session the address gets the
// acknowledgement and the login reply, within three times the bytes it
// sent as counted on the wire (28 bytes of IPv4 and UDP headers a
// datagram), and never a stored message. The session ends unannounced.
TEST_F(Delivery, AnUnprovenAddressGetsOnlyTheLoginReplyWithinThreeTimesItsBytes) {
  fill_mailbox(alice, 200);
  LoopbackPeer victim;
  const Bytes login = login_of(victim, alice, "alice-pass");
  from(victim, login, t0);
  std::vector<Bytes> got = victim.queued();
  for (int second = 1; second <= 40; ++second) {
    instance->on_timer(later(second));
    for (Bytes& d : victim.queued()) got.push_back(std::move(d));
  }
  constexpr std::size_t kHeaders = 28;
  EXPECT_LE(total_size(got) + kHeaders * got.size(), 3 * (kHeaders + login.size()));
  EXPECT_GE(got.size(), 2u) << "the acknowledgement and the reply";
  std::set<std::uint16_t> commands;
  for (const Bytes& d : got) commands.insert(command_of(d));
  EXPECT_EQ(commands, (std::set<std::uint16_t>{server_cmd::ack, server_cmd::login_reply}));

  // The session ended after its reply went unacknowledged for 30 s.
  from(victim, client_packet(client_cmd::keep_alive, 2, alice), later(41));
  EXPECT_EQ(take(victim, alice, later(41)),
            std::vector<std::uint16_t>{server_cmd::force_disconnect});
}

// Server numbers start at random, so an acknowledgement of a guessed number
// proves nothing; the login reply's own number does.
TEST_F(Delivery, OnlyTheLoginReplysOwnNumberProvesTheAddress) {
  make_server([](server::ServeOptions& o) { o.logins_per_uin = {}; });  // six logins at once
  fill_mailbox(alice, 3);
  std::set<std::uint16_t> first_numbers;
  for (int attempt = 0; attempt < 6; ++attempt) {
    LoopbackPeer client;
    from(client, login_of(client, alice, "alice-pass"), t0);
    std::uint16_t reply = 0;
    for (const Bytes& d : client.queued()) {
      if (command_of(d) == server_cmd::login_reply) reply = sequence_of(d);
    }
    first_numbers.insert(reply);
    // Numbers next to it prove nothing.
    for (const std::uint16_t guess : {std::uint16_t(reply + 1), std::uint16_t(reply - 1)}) {
      from(client, client_packet(client_cmd::ack, guess, alice), t0);
    }
    EXPECT_TRUE(client.queued().empty());
    from(client, client_packet(client_cmd::ack, reply, alice), t0);
    std::vector<std::uint16_t> released;
    for (const Bytes& d : client.queued()) released.push_back(command_of(d));
    EXPECT_EQ(released, (std::vector<std::uint16_t>{server_cmd::x1, server_cmd::stored_message,
                                                    server_cmd::stored_message,
                                                    server_cmd::stored_message, server_cmd::x2}));
  }
  // Six random 16-bit starts are all equal about once in 10^24 runs.
  EXPECT_GT(first_numbers.size(), 1u);
}

// A client acknowledges only what it was sent: a third wrong guess ends the
// login, and the right number then proves nothing.
TEST_F(Delivery, AThirdWrongGuessBeforeTheProofEndsTheLogin) {
  fill_mailbox(alice, 3);
  LoopbackPeer client;
  from(client, login_of(client, alice, "alice-pass"), t0);
  std::uint16_t reply = 0;
  for (const Bytes& d : client.queued()) {
    if (command_of(d) == server_cmd::login_reply) reply = sequence_of(d);
  }
  for (int k = 1; k <= 3; ++k) {
    from(client, client_packet(client_cmd::ack, static_cast<std::uint16_t>(reply + k), alice), t0);
  }
  from(client, client_packet(client_cmd::ack, reply, alice), t0);
  EXPECT_TRUE(client.queued().empty());
  // Nothing is logged in there: a packet of the session is told to log in.
  from(client, client_packet(client_cmd::keep_alive, 2, alice), t0);
  std::vector<std::uint16_t> answers;
  for (const Bytes& d : client.queued()) answers.push_back(command_of(d));
  EXPECT_EQ(answers, std::vector<std::uint16_t>{server_cmd::force_disconnect});
}

// A mailbox far larger than the window: 32 packets in flight at most, the
// same ones sent again while nothing is acknowledged, then everything once
// and in order as acknowledgements come, x2 last; the confirmation empties
// the mailbox.
TEST_F(Delivery, TheMailboxComesThroughTheWindowWholeAndOnce) {
  constexpr int kStored = 300;
  fill_mailbox(alice, kStored);
  LoopbackPeer a;
  from(a, login_of(a, alice, "alice-pass"), t0);
  std::uint16_t reply = 0;
  for (const Bytes& d : a.queued()) {
    if (command_of(d) == server_cmd::login_reply) reply = sequence_of(d);
  }
  from(a, client_packet(client_cmd::ack, reply, alice), t0);
  const std::vector<Bytes> first = a.queued();
  ASSERT_EQ(first.size(), server::Peer::kWindow);
  EXPECT_EQ(command_of(first[0]), server_cmd::x1);

  // Nothing acknowledged: a second later the same 32 numbers, nothing new.
  instance->on_timer(later(1));
  std::set<std::uint16_t> numbers;
  for (const Bytes& d : first) numbers.insert(sequence_of(d));
  std::set<std::uint16_t> again;
  for (const Bytes& d : a.queued()) again.insert(sequence_of(d));
  EXPECT_EQ(again, numbers);

  // Acknowledged in reverse order, window by window, until x2.
  std::map<std::string, int> texts;
  std::vector<Bytes> window = first;
  bool ended = false;
  std::uint16_t previous = 0;
  bool consecutive = true;
  while (!window.empty()) {
    for (auto it = window.rbegin(); it != window.rend(); ++it) {
      from(a, client_packet(client_cmd::ack, sequence_of(*it), alice), later(1));
    }
    for (const Bytes& d : window) {
      if (command_of(d) == server_cmd::stored_message) ++texts[stored_text(d)];
      if (previous != 0 && sequence_of(d) != static_cast<std::uint16_t>(previous + 1)) {
        consecutive = false;
      }
      previous = sequence_of(d);
      ended |= command_of(d) == server_cmd::x2;
    }
    window = a.queued();
    EXPECT_LE(window.size(), server::Peer::kWindow);
  }
  EXPECT_TRUE(ended);
  EXPECT_TRUE(consecutive);
  ASSERT_EQ(texts.size(), static_cast<std::size_t>(kStored));
  for (const auto& [text, count] : texts) EXPECT_EQ(count, 1) << text;

  from(a, client_packet(client_cmd::ack_old_messages, 2, alice), later(2));
  EXPECT_EQ(store->mailbox_size(alice), 0u);
  EXPECT_TRUE(store->messages_for(alice).empty());
}

// A confirmation before x2 went out deletes nothing: the client cannot have
// everything yet.
TEST_F(Delivery, AConfirmationBeforeTheSeriesEndsDeletesNothing) {
  fill_mailbox(alice, 100);
  LoopbackPeer a;
  from(a, login_of(a, alice, "alice-pass"), t0);
  for (const Bytes& d : a.queued()) {
    if (command_of(d) == server_cmd::login_reply) {
      from(a, client_packet(client_cmd::ack, sequence_of(d), alice), t0);
    }
  }
  a.queued();  // the first window, not acknowledged
  from(a, client_packet(client_cmd::ack_old_messages, 2, alice), t0);
  EXPECT_EQ(store->messages_for(alice).size(), 100u);
}

}  // namespace
}  // namespace dovetel::test

namespace dovetel::test {
namespace {

// The loop sleeps until the earliest deadline: a resend that is due, the
// login gate's pruning every ten seconds, a session's silence limit; never
// a fixed short tick.
TEST_F(Delivery, TheLoopSleepsUntilTheEarliestDeadline) {
  using std::chrono::seconds;
  instance->on_timer(t0);
  EXPECT_EQ(instance->next_deadline(), t0 + seconds(10)) << "nothing but the pruning";
  LoopbackPeer a;
  from(a, login_of(a, alice, "alice-pass"), t0);
  EXPECT_EQ(instance->next_deadline(), t0 + seconds(1)) << "the login reply's resend";
  take(a, alice, t0);
  EXPECT_EQ(instance->next_deadline(), t0 + seconds(10)) << "everything acknowledged";
  instance->on_timer(later(10));
  EXPECT_EQ(instance->next_deadline(), later(20));
  // Past the silence limit with nothing heard, the session ends when its
  // deadline comes, not before.
  instance->on_timer(later(120));
  from(a, client_packet(client_cmd::keep_alive, 5, alice), later(120));
  EXPECT_EQ(take(a, alice, later(120)), std::vector<std::uint16_t>{server_cmd::ack});
  instance->on_timer(later(241));
  from(a, client_packet(client_cmd::keep_alive, 6, alice), later(241));
  EXPECT_EQ(take(a, alice, later(241)), std::vector<std::uint16_t>{server_cmd::force_disconnect});
}

}  // namespace
}  // namespace dovetel::test
