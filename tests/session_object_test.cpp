// Session objects as an application holds them: several in one process,
// each with its own state, moved and destroyed like any other resource,
// failures as results, and two of them talking through dovetel-server,
// also when the server loses datagrams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dovetel/session.hpp"
#include "session_state.hpp"
#include "support/server_process.hpp"
#include "support/session_object_fixture.hpp"

namespace dovetel::test {
namespace {

using std::chrono::milliseconds;

bool descriptor_open(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

// Two sessions and two scripted peers in one process.
class TwoSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) {
      sessions[i].set_credentials(static_cast<Uin>(1000 + i), i == 0 ? "first" : "second");
      sessions[i].set_log_level(4);
      sessions[i].hooks().on_log = [this, i](std::time_t, std::uint8_t, const char* text) {
        logs[i].push_back(text);
      };
      recorders[i].install(sessions[i].hooks());
      ASSERT_FALSE(sessions[i].connect("127.0.0.1", peers[i].port()));
      const std::uint8_t hello = 0;
      ASSERT_EQ(::send(sessions[i].fd(), &hello, 1, 0), 1);
      ASSERT_TRUE(peers[i].receive());
    }
  }

  ManualClock clock;
  LoopbackPeer peers[2];
  Session sessions[2]{Session(clock.source()), Session(clock.source())};
  HookRecorder recorders[2];
  std::vector<std::string> logs[2];
};

TEST_F(TwoSessions, EachKeepsItsOwnSocketCounterWindowAndHooks) {
  logs[0].clear();
  logs[1].clear();
  EXPECT_NE(sessions[0].fd(), sessions[1].fd());
  impl_of(sessions[0]).state.sequence = 500;
  const SendResult a = sessions[0].send_message(7, "to one");
  const SendResult b = sessions[1].send_message(7, "to two");
  EXPECT_EQ(a.sequence, 500);
  EXPECT_EQ(b.sequence, 1);
  // Each message went to its own peer, carrying its own UIN.
  const auto at0 = peers[0].receive_all(50);
  const auto at1 = peers[1].receive_all(50);
  ASSERT_EQ(at0.size(), 1u);
  ASSERT_EQ(at1.size(), 1u);
  EXPECT_EQ(read_le32(at0[0].data() + 6), 1000u);
  EXPECT_EQ(read_le32(at1[0].data() + 6), 1001u);

  // A server packet to one is news to that one only, and its number is
  // marked in that one's window only.
  peers[0].send(ServerPacket(120, 9).le32(42));
  ASSERT_TRUE(readable(sessions[0].fd(), 2000));
  sessions[0].process();
  sessions[1].process();
  EXPECT_EQ(recorders[0].events, std::vector<std::string>{"user_offline 42"});
  EXPECT_TRUE(recorders[1].events.empty());
  EXPECT_TRUE(sessions[0].is_seen(9));
  EXPECT_FALSE(sessions[1].is_seen(9));
  EXPECT_TRUE(logs[1].empty());

  // Ending one leaves the other alive.
  peers[1].send(ServerPacket(240, 1));
  ASSERT_TRUE(readable(sessions[1].fd(), 2000));
  EXPECT_EQ(sessions[1].process(), ConnectionStatus::ended);
  EXPECT_EQ(sessions[0].process(), ConnectionStatus::alive);
  EXPECT_TRUE(sessions[0].send_message(7, "still here"));
}

TEST_F(TwoSessions, AMovedSessionKeepsItsConnectionAndTheOldOneIsClosedAndUsable) {
  const int fd = sessions[0].fd();
  ASSERT_TRUE(sessions[0].send_message(7, "before"));
  Session moved = std::move(sessions[0]);
  EXPECT_EQ(moved.fd(), fd);
  EXPECT_EQ(moved.in_flight(), 1u);
  EXPECT_EQ(moved.uin(), 1000u);
  EXPECT_EQ(sessions[0].fd(), -1);
  EXPECT_EQ(sessions[0].status(), ConnectionStatus::closed);
  EXPECT_EQ(sessions[0].in_flight(), 0u);
  EXPECT_EQ(sessions[0].send_message(7, "x").error, errc::not_connected);
  EXPECT_TRUE(sessions[0].acknowledged_sending()) << "a moved-from object is a new session";

  // The moved session sends on the same socket; the old object can connect
  // anew without touching it.
  ASSERT_TRUE(moved.send_message(7, "after"));
  ASSERT_FALSE(sessions[0].connect("127.0.0.1", peers[1].port()));
  EXPECT_NE(sessions[0].fd(), fd);
  EXPECT_TRUE(descriptor_open(fd));
  EXPECT_EQ(peers[0].receive_all(50).size(), 2u);

  // Assigning over a session closes what it had.
  const int replaced = sessions[0].fd();
  sessions[0] = std::move(moved);
  EXPECT_FALSE(descriptor_open(replaced));
  EXPECT_EQ(sessions[0].fd(), fd);
  {
    Session gone = std::move(sessions[0]);
  }
  EXPECT_FALSE(descriptor_open(fd)) << "destroying a session closes its socket";
}

TEST(SessionResults, SayWhyNothingWentOut) {
  Session s;
  EXPECT_EQ(s.status(), ConnectionStatus::closed);
  EXPECT_EQ(s.fd(), -1);
  EXPECT_EQ(s.process(), ConnectionStatus::closed);
  EXPECT_EQ(s.on_timer(), ConnectionStatus::closed);
  EXPECT_EQ(s.timeout_ms(), -1);
  EXPECT_EQ(s.login(kStatusOnline).error, errc::no_password);
  s.set_credentials(5, "pw");
  EXPECT_EQ(s.login(kStatusOnline).error, errc::not_connected);
  EXPECT_EQ(s.connect_and_wait("no-such-host.invalid", 4000), errc::host_not_found);
  EXPECT_EQ(s.status(), ConnectionStatus::closed) << "nothing half open is left";
  EXPECT_EQ(s.fd(), -1);
  EXPECT_EQ(s.set_proxy("127.0.0.1", 1080, true, std::string(256, 'u').c_str(), "p"),
            errc::proxy_refused);

  LoopbackPeer peer;
  ASSERT_FALSE(s.connect("127.0.0.1", peer.port()));
  const std::uint16_t counter = impl_of(s).state.sequence;
  EXPECT_EQ(s.send_message(7, std::string(kMaxMessageText + 1, 'x').c_str()).error, errc::too_long);
  EXPECT_EQ(s.send_url(7, std::string(kMaxMessageText + 1, 'u').c_str(), "").error,
            errc::too_long);
  EXPECT_EQ(s.send_url(7, std::string(kMaxMessageText, 'u').c_str(),
                       std::string(kMaxUrlTexts - kMaxMessageText + 1, 'd').c_str())
                .error,
            errc::too_long);
  EXPECT_EQ(s.search_by_names("", std::string(1000, 'n').c_str(), "", "").error, errc::too_long);
  for (Uin u = 0; u < 256; ++u) s.add_contact(u);
  EXPECT_EQ(s.send_contact_list().error, errc::too_many_entries);
  EXPECT_EQ(impl_of(s).state.sequence, counter) << "refused packets use no number";
  EXPECT_TRUE(peer.receive_all(30).empty());
  // The longest text that fits goes out whole.
  const SendResult whole = s.send_message(7, std::string(kMaxMessageText, 'x').c_str());
  ASSERT_TRUE(whole);
  const auto got = peer.receive_all(30);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), kMessageHeaderSize + kMaxMessageText + 1);
}

TEST(SessionResults, ARegistrationThatCannotConnectIsAResultNotAnExit) {
  Session s;
  s.set_credentials(0, "pw");
  const RegistrationOutcome r = s.register_account("no-such-host.invalid", 4000);
  EXPECT_EQ(r.error, errc::host_not_found);
  EXPECT_EQ(s.uin(), 0u);
  Session no_password;
  EXPECT_EQ(no_password.register_account("127.0.0.1", 4000).error, errc::no_password);
}

// A password the request cannot carry (more than 996 characters, the most a
// relayed datagram holds) is refused as too long, before anything is sent,
// whether or not it would fit an unrelayed datagram.
TEST(SessionResults, ARegistrationPasswordTooLongIsReportedAsSuch) {
  LoopbackPeer peer;
  for (const std::size_t length : {997u, 1014u, 1015u, 4000u}) {
    SCOPED_TRACE(length);
    Session s;
    s.set_credentials(0, std::string(length, 'p').c_str());
    const RegistrationOutcome r = s.register_account("127.0.0.1", peer.port());
    EXPECT_EQ(r.error, errc::too_long);
    EXPECT_EQ(r.uin, 0u);
    EXPECT_TRUE(peer.queued().empty());
  }
}

// Two sessions logged in to the real server, driven by one loop: poll with
// a short real wait (50 ms); when nothing arrives, the shared clock jumps to
// the earliest deadline and the timers run, so resends cost no real time.
class ThroughTheServer : public ::testing::Test {
 protected:
  void start(const std::vector<std::string>& server_options) {
    uins[0] = server.add_account("alice-pw");
    uins[1] = server.add_account("bob-pw");
    server.start(server_options);
    for (int i = 0; i < 2; ++i) {
      Session& s = sessions[i];
      s.set_credentials(uins[i], i == 0 ? "alice-pw" : "bob-pw");
      s.hooks().on_logged_in = [this, i] { logged_in[i] = true; };
      s.hooks().on_message = [this, i](const MessageEvent& m) {
        received[i].push_back(std::to_string(m.from) + ": " + m.text);
      };
      s.hooks().on_acked = [this, i](const AckEvent& e) {
        ++acked[i][e.sequence];
        most_attempts[i] = std::max(most_attempts[i], e.attempts);
      };
      s.hooks().on_give_up = [this, i](const GiveUpEvent&) { ++given_up[i]; };
      ASSERT_FALSE(s.connect("127.0.0.1", server.port()));
      ASSERT_TRUE(s.login(kStatusOnline));
    }
    ASSERT_TRUE(run_until([this] { return logged_in[0] && logged_in[1]; }));
  }

  bool run_until(const std::function<bool()>& done) {
    const auto give_up_at = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up_at) return false;
      server.output();  // read, so that the server never waits on a full pipe
      pollfd p[2] = {{sessions[0].fd(), POLLIN, 0}, {sessions[1].fd(), POLLIN, 0}};
      const int ready = poll(p, 2, 50);
      for (int i = 0; i < 2; ++i) {
        if (sessions[i].process() != ConnectionStatus::alive) return false;
      }
      if (ready == 0) {
        const Clock::time_point next =
            std::min(sessions[0].next_deadline(), sessions[1].next_deadline());
        if (next != Clock::time_point::max()) clock.now = std::max(clock.now, next);
        for (Session& s : sessions) s.on_timer();
      }
    }
    return true;
  }

  ServerProcess server;
  ManualClock clock;
  Session sessions[2]{Session(clock.source()), Session(clock.source())};
  Uin uins[2] = {0, 0};
  bool logged_in[2] = {false, false};
  std::vector<std::string> received[2];
  std::map<std::uint16_t, int> acked[2];
  int given_up[2] = {0, 0};
  int most_attempts[2] = {0, 0};
};

TEST_F(ThroughTheServer, TwoSessionsInOneProcessExchangeMessages) {
  start({});
  const SendResult to_bob = sessions[0].send_message(uins[1], "hello bob");
  const SendResult to_alice = sessions[1].send_message(uins[0], "hello alice");
  ASSERT_TRUE(to_bob && to_alice);
  ASSERT_TRUE(run_until([&] {
    return received[0].size() == 1 && received[1].size() == 1 && acked[0].count(to_bob.sequence) &&
           acked[1].count(to_alice.sequence);
  }));
  EXPECT_EQ(received[1], std::vector<std::string>{std::to_string(uins[0]) + ": hello bob"});
  EXPECT_EQ(received[0], std::vector<std::string>{std::to_string(uins[1]) + ": hello alice"});
  EXPECT_EQ(acked[0][to_bob.sequence], 1);
  EXPECT_TRUE(server.wait_for_output("hello bob")) << server.output();
}

// A third of what the clients send is lost on the way in: every message is
// sent again until the server takes it, reported once, and arrives once.
// The clock jumps whenever the server has been quiet for a moment of real
// time, which a busy machine can stretch; plenty of attempts keep a slow
// server from looking like a lost packet.
TEST_F(ThroughTheServer, MessagesSurviveLossWithoutTheApplicationsHelp) {
  for (Session& s : sessions) {
    s.set_acknowledged_sending(true, RetryPolicy{std::chrono::seconds(1),
                                                 std::chrono::milliseconds(200),
                                                 std::chrono::seconds(8), 40});
  }
  start({"--drop-in", "0.3", "--seed", "7"});
  constexpr int kMessages = 10;
  std::vector<std::uint16_t> numbers;
  for (int i = 0; i < kMessages; ++i) {
    const SendResult r = sessions[0].send_message(uins[1], ("message " + std::to_string(i)).c_str());
    ASSERT_TRUE(r) << r.error.message();
    numbers.push_back(r.sequence);
  }
  const auto all_acknowledged = [&] {
    return std::all_of(numbers.begin(), numbers.end(),
                       [&](std::uint16_t n) { return acked[0].count(n) == 1; });
  };
  ASSERT_TRUE(run_until([&] { return all_acknowledged() && received[1].size() == kMessages; }))
      << received[1].size() << " received";
  for (std::uint16_t n : numbers) EXPECT_EQ(acked[0][n], 1) << n;
  EXPECT_EQ(given_up[0], 0);
  EXPECT_GT(most_attempts[0], 1) << "the loss made some packet go out again";
  std::vector<std::string> expected;
  for (int i = 0; i < kMessages; ++i) {
    expected.push_back(std::to_string(uins[0]) + ": message " + std::to_string(i));
  }
  std::sort(received[1].begin(), received[1].end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(received[1], expected);
  // Whatever else alice sent (her login follow-up, the confirmation of
  // stored messages) settles too, each acknowledged or still being sent,
  // never given up.
  EXPECT_TRUE(run_until([&] { return sessions[0].in_flight() == 0; }));
  EXPECT_EQ(given_up[0], 0);
}

}  // namespace
}  // namespace dovetel::test
