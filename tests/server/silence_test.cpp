// The server's timers driven directly, with a clock the test sets: a client
// that stays silent for two minutes is taken offline and its watchers are
// told, while one heard from recently stays.
#include <algorithm>

#include "direct_server_fixture.hpp"

namespace dovetel::test {
namespace {

using server::Clock;
using Silence = DirectServer;

TEST_F(Silence, TwoSilentMinutesTakeAClientOfflineAndItsWatchersAreTold) {
  LoopbackPeer a;
  LoopbackPeer b;
  const auto t0 = Clock::now();
  from(a, client_packet(client_cmd::login, 1, alice, login_body(a.port(), "alice-pass", 0, 2)), t0);
  from(a, client_packet(client_cmd::contact_list, 3, alice, Fields().u8(1).le32(bob)), t0);
  from(b, client_packet(client_cmd::login, 1, bob, login_body(b.port(), "bob-pass", 0, 2)), t0);
  EXPECT_EQ(take(b, bob, t0).size(), 4u);  // acknowledgement, 90, 540, 230
  // Alice is told bob came online.
  const auto to_alice = take(a, alice, t0);
  EXPECT_NE(std::find(to_alice.begin(), to_alice.end(), server_cmd::user_online), to_alice.end());

  // Alice keeps talking; bob does not.
  const auto later = [t0](int seconds) { return t0 + std::chrono::seconds(seconds); };
  from(a, client_packet(client_cmd::keep_alive, 4, alice), later(100));
  EXPECT_EQ(take(a, alice, later(100)), std::vector<std::uint16_t>{server_cmd::ack});
  instance->on_timer(later(119));
  EXPECT_EQ(take(a, alice, later(119)), std::vector<std::uint16_t>{});

  instance->on_timer(later(121));
  EXPECT_EQ(take(a, alice, later(121)), std::vector<std::uint16_t>{server_cmd::user_offline});
  // Bob's session is gone: what he sends now is refused.
  from(b, client_packet(client_cmd::keep_alive, 3, bob), later(122));
  EXPECT_EQ(take(b, bob, later(122)), std::vector<std::uint16_t>{server_cmd::force_disconnect});
  // Alice, heard 21 s before, is still there.
  from(a, client_packet(client_cmd::keep_alive, 5, alice), later(122));
  EXPECT_EQ(take(a, alice, later(122)), std::vector<std::uint16_t>{server_cmd::ack});
}

}  // namespace
}  // namespace dovetel::test
