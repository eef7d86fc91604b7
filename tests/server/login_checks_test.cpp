// Logins and registrations around their password work: packets that follow
// a login wait for its check and keep their order; logins and registrations
// over their limits are dropped before any hash work.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "direct_server_fixture.hpp"

namespace dovetel::test {
namespace {

using server::Clock;

class LoginChecks : public DirectServer {
 protected:
  Bytes login_of(LoopbackPeer& peer, server::Uin uin, const std::string& password,
                 std::uint16_t sequence = 1) {
    return client_packet(client_cmd::login, sequence, uin,
                         login_body(peer.port(), password, 0, sequence + 1));
  }
  // Command and number of everything the peer got, acknowledgements
  // included, without acknowledging anything.
  static std::vector<std::pair<std::uint16_t, std::uint16_t>> got(LoopbackPeer& peer) {
    std::vector<std::pair<std::uint16_t, std::uint16_t>> out;
    for (const Bytes& d : peer.queued()) out.emplace_back(command_of(d), sequence_of(d));
    return out;
  }
  Clock::time_point later(int seconds) const { return t0 + std::chrono::seconds(seconds); }

  const Clock::time_point t0 = Clock::now();
};

// With checks on worker threads, a contact list and a keep-alive sent right
// behind the login are acted on after it: acknowledged after the login
// reply, not refused as coming from nobody.
TEST_F(LoginChecks, PacketsBehindALoginWaitForItsCheckInOrder) {
  make_server([](server::ServeOptions& o) { o.password_workers = 2; });
  LoopbackPeer a;
  from(a, login_of(a, alice, "alice-pass"), t0);
  from(a, client_packet(client_cmd::contact_list, 2, alice, Fields().u8(1).le32(bob)), t0);
  from(a, client_packet(client_cmd::keep_alive, 3, alice), t0);
  instance->wait_for_password_checks();
  const auto answers = got(a);
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0], std::make_pair(server_cmd::ack, std::uint16_t{1}));
  EXPECT_EQ(answers[1].first, server_cmd::login_reply);
  EXPECT_EQ(answers[2], std::make_pair(server_cmd::ack, std::uint16_t{2}));
  EXPECT_EQ(answers[3], std::make_pair(server_cmd::ack, std::uint16_t{3}));
}

// The same behind a wrong password: the login is refused, then what came
// behind it, from an address without a session, is told so.
TEST_F(LoginChecks, PacketsBehindARefusedLoginAreRefusedAfterIt) {
  make_server([](server::ServeOptions& o) { o.password_workers = 2; });
  LoopbackPeer a;
  from(a, login_of(a, alice, "wrong"), t0);
  from(a, client_packet(client_cmd::keep_alive, 2, alice), t0);
  instance->wait_for_password_checks();
  std::vector<std::uint16_t> commands;
  for (const auto& [command, number] : got(a)) commands.push_back(command);
  EXPECT_EQ(commands, (std::vector<std::uint16_t>{server_cmd::ack, server_cmd::force_disconnect,
                                                  server_cmd::force_disconnect}));
}

// A copy of a login is the same login again; another user's login from the
// same address under the same number (a new client on a port a recent one
// used, numbering from 1 as clients do) is a login of its own.
TEST_F(LoginChecks, OnlyTheSameUinsLoginIsTakenForACopy) {
  LoopbackPeer a;
  log_in(a, alice, "alice-pass", t0);
  from(a, login_of(a, alice, "alice-pass"), later(1));
  EXPECT_EQ(got(a), (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{server_cmd::ack, 1}}));
  from(a, login_of(a, bob, "bob-pass"), later(2));
  std::vector<std::uint16_t> commands;
  for (const auto& [command, number] : got(a)) commands.push_back(command);
  EXPECT_EQ(commands, (std::vector<std::uint16_t>{server_cmd::ack, server_cmd::login_reply}));
}

// Over a limit a login gets no answer at all, not even an acknowledgement;
// a second later the bucket has a token again. Per account the limit holds
// across addresses; per address, across accounts.
TEST_F(LoginChecks, OverALimitALoginIsDroppedUnanswered) {
  struct Case {
    const char* name;
    server::RateLimit per_address;
    server::RateLimit per_uin;
    bool same_uin;  // otherwise the same address
  };
  const Case cases[] = {
      {"per account", {}, {1, 2}, true},
      {"per address", {1, 2}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_server([&](server::ServeOptions& o) {
      o.logins_per_address = c.per_address;
      o.logins_per_uin = c.per_uin;
    });
    LoopbackPeer one;
    LoopbackPeer two;
    LoopbackPeer three;
    // Each from its own port: the same address to the per-address limit,
    // which counts by IP.
    const server::Uin uins[] = {alice, c.same_uin ? alice : bob, c.same_uin ? alice : 424242};
    LoopbackPeer* peers[] = {&one, &two, &three};
    for (int i = 0; i < 3; ++i) {
      from(*peers[i], login_of(*peers[i], uins[i], "wrong"), t0);
    }
    EXPECT_EQ(got(one).size(), 2u);  // acknowledgement, forced disconnect
    EXPECT_EQ(got(two).size(), 2u);
    EXPECT_TRUE(got(three).empty());
    from(three, login_of(three, uins[2], "wrong", 7), later(1));
    EXPECT_EQ(got(three).size(), 2u);
  }
}

// Registrations: at most two an hour from one address, and at most three
// an hour in all, whichever address they come from. Registrations from
// other loopback addresses are handed over with those addresses.
TEST_F(LoginChecks, RegistrationsAreLimitedPerAddressAndInAll) {
  make_server([](server::ServeOptions& o) {
    o.allow_registration = true;
    o.registrations_per_address = {2.0 / 3600, 2};
    o.registrations_in_all = {3.0 / 3600, 3};
  });
  const auto register_from = [&](std::uint32_t ip, std::uint16_t port, Clock::time_point at) {
    // Version, command, sequence, a fixed 2, the password's length, the
    // password.
    const Bytes datagram =
        Fields().le16(2).le16(client_cmd::register_user).le16(1).le16(2).le16(4).raw("pass");
    instance->handle_datagram(server::Endpoint::ipv4(ip, port), datagram.data(), datagram.size(),
                              at);
  };
  const auto accounts = [&] {
    int n = 0;
    for (server::Uin uin = bob + 1; uin < bob + 10; ++uin) n += store->find_account(uin) ? 1 : 0;
    return n;
  };
  const std::uint32_t first = 0x7F000002;   // 127.0.0.2
  const std::uint32_t second = 0x7F000003;  // 127.0.0.3
  for (std::uint16_t port = 40001; port <= 40003; ++port) register_from(first, port, t0);
  EXPECT_EQ(accounts(), 2);
  for (std::uint16_t port = 40001; port <= 40002; ++port) register_from(second, port, t0);
  EXPECT_EQ(accounts(), 3);
  // An hour on, both buckets have room again.
  register_from(second, 40009, t0 + std::chrono::hours(1));
  EXPECT_EQ(accounts(), 4);
}

}  // namespace
}  // namespace dovetel::test

namespace dovetel::test {
namespace {

// While the checks are busy, a login from an address that has not shown it
// receives is answered with a challenge, not checked: forged logins from
// addresses their sender does not own never reach the checks. A client
// that acknowledges the challenge has its waiting login checked; a login
// answering nothing stays unchecked.
TEST_F(LoginChecks, BusyChecksAskNewAddressesToShowTheyReceive) {
  make_server([](server::ServeOptions& o) {
    o.password_workers = 1;
    o.logins_per_address = {};
    o.logins_per_uin = {};
  });
  // Enough wrong logins, from four addresses, to make the checks busy (each
  // takes tens of milliseconds on the one worker).
  std::vector<LoopbackPeer> forged(server::LoginGate::kBusyChecks + 1);
  for (LoopbackPeer& f : forged) from(f, login_of(f, bob, "guess"), t0);

  LoopbackPeer real;
  from(real, login_of(real, alice, "alice-pass"), t0);
  auto answers = got(real);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].first, server::AddressCheck::kCommand) << "a challenge, not an ack";
  LoopbackPeer silent;
  from(silent, login_of(silent, alice, "alice-pass"), t0);
  ASSERT_EQ(got(silent).size(), 1u);

  // A wrong number proves nothing; the challenge's own number lets the
  // login go on.
  from(real, client_packet(client_cmd::ack, static_cast<std::uint16_t>(answers[0].second + 1),
                           alice),
       t0);
  EXPECT_TRUE(got(real).empty());
  from(real, client_packet(client_cmd::ack, answers[0].second, alice), t0);
  instance->wait_for_password_checks();
  answers = got(real);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], std::make_pair(server_cmd::ack, std::uint16_t{1}));
  EXPECT_EQ(answers[1].first, server_cmd::login_reply);
  EXPECT_TRUE(got(silent).empty()) << "never answered, never checked";

  // The checks are idle again, but for a while new addresses are still
  // asked; once that has passed, a login is checked at once.
  LoopbackPeer next;
  from(next, login_of(next, bob, "bob-pass"), later(5));
  EXPECT_EQ(got(next).at(0).first, server::AddressCheck::kCommand);
  from(next, login_of(next, bob, "bob-pass", 7), later(11));
  instance->wait_for_password_checks();
  answers = got(next);
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers[0], std::make_pair(server_cmd::ack, std::uint16_t{7}));
}

}  // namespace
}  // namespace dovetel::test
