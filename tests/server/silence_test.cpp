// The server's timers driven directly, with a clock the test sets: a client
// that stays silent for two minutes is taken offline and its watchers are
// told, while one heard from recently stays.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "dovetel/protocol.hpp"
#include "dovetel/wire.hpp"
#include "event_log.hpp"
#include "server.hpp"
#include "store.hpp"
#include "support/raw_client.hpp"

namespace dovetel::test {
namespace {

using server::Clock;

class Silence : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/dovetel-silence-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    state_dir = dir;
    store = std::make_unique<server::Store>(state_dir);
    alice = store->add_account({}, "alice-pass");
    bob = store->add_account({}, "bob-pass");
    server::ServeOptions options;
    options.state_dir = state_dir;
    options.port = 0;
    instance = std::make_unique<server::Server>(options, *store, log);
  }
  void TearDown() override {
    instance.reset();
    store.reset();
    std::filesystem::remove_all(state_dir);
  }

  // Hands the server a datagram from the client behind peer.
  void from(LoopbackPeer& peer, const Bytes& datagram, Clock::time_point at) {
    const server::Endpoint endpoint{htonl(INADDR_LOOPBACK), htons(peer.port())};
    instance->handle_datagram(endpoint, datagram.data(), datagram.size(), at);
  }

  // What the client behind peer has received since the last call; each
  // sequenced packet is acknowledged at the given time, as a client would.
  std::vector<std::uint16_t> take(LoopbackPeer& peer, server::Uin uin, Clock::time_point at) {
    std::vector<std::uint16_t> out;
    for (const Bytes& d : peer.receive_all(100)) {
      const std::uint16_t command = command_of(d);
      out.push_back(command);
      if (command != server_cmd::ack && command != server_cmd::force_disconnect) {
        from(peer, client_packet(client_cmd::ack, sequence_of(d), uin), at);
      }
    }
    return out;
  }

  std::string state_dir;
  server::EventLog log{0};
  std::unique_ptr<server::Store> store;
  std::unique_ptr<server::Server> instance;
  server::Uin alice = 0;
  server::Uin bob = 0;
};

TEST_F(Silence, TwoSilentMinutesTakeAClientOfflineAndItsWatchersAreTold) {
  LoopbackPeer a;
  LoopbackPeer b;
  const auto t0 = Clock::now();
  from(a, client_packet(client_cmd::login, 1, alice, login_body(a.port(), "alice-pass", 0, 2)), t0);
  from(a, client_packet(client_cmd::contact_list, 3, alice, Fields().u8(1).le32(bob)), t0);
  from(b, client_packet(client_cmd::login, 1, bob, login_body(b.port(), "bob-pass", 0, 2)), t0);
  EXPECT_EQ(take(b, bob, t0).size(), 4u);  // acknowledgement, 90, 540, 230
  // Alice is told bob came online.
  EXPECT_EQ(take(a, alice, t0).back(), server_cmd::user_online);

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
