// Session objects as an application holds them: several in one process,
// each with its own state (on real sockets), moved and destroyed like any
// other resource, failures as results, the descriptors to watch, directory
// replies matched to their requests, and two of them talking through
// dovetel-server, also when the server loses datagrams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "dovetel/session.hpp"
#include "session_state.hpp"
#include "support/loopback_peer.hpp"
#include "support/memory_link.hpp"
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
  // On loopback a datagram is queued at its peer before its send returns.
  const auto at0 = peers[0].queued();
  const auto at1 = peers[1].queued();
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
  EXPECT_EQ(peers[0].queued().size(), 2u);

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

// On a real socket the network's refusal of a datagram (nobody listens at
// the server's port) comes back as an error on the socket: the next
// process() ends the connection with that reason, once.
TEST(SessionOnASocket, ARefusedDatagramEndsTheConnectionOnceWithTheReason) {
  HookRecorder recorder;
  LoopbackPeer peer;
  Session s;
  recorder.install(s.hooks());
  s.set_credentials(1000, "pw");
  ASSERT_FALSE(s.connect("127.0.0.1", peer.port()));
  peer.close();
  ASSERT_TRUE(s.set_status(kStatusOnline));
  ASSERT_TRUE(readable(s.fd(), 2000)) << "the refusal makes the socket readable";
  EXPECT_EQ(s.process(), ConnectionStatus::lost);
  EXPECT_EQ(recorder.events, std::vector<std::string>{"disconnected (lost)"});
  ASSERT_EQ(recorder.reasons.size(), 1u);
  EXPECT_EQ(recorder.reasons[0], std::errc::connection_refused);
  EXPECT_EQ(s.end_reason(), std::errc::connection_refused);
  EXPECT_EQ(s.fd(), -1);
  EXPECT_EQ(s.process(), ConnectionStatus::lost);
  EXPECT_EQ(recorder.events.size(), 1u);
}

// A session object over the in-memory link.
using SessionObject = SessionObjectTest;

TEST_F(SessionObject, IsOnePointerAndAMoveTakesTheConnectionAlong) {
  EXPECT_LE(sizeof(Session), 2 * sizeof(void*));
  const int fd = client.fd();
  const SendResult r = client.send_message(7, "before", 61);
  ASSERT_TRUE(r);
  sent();

  Session moved = std::move(client);
  EXPECT_EQ(moved.status(), ConnectionStatus::alive);
  EXPECT_EQ(moved.fd(), fd);
  EXPECT_EQ(moved.in_flight(), 1u);
  EXPECT_EQ(moved.uin(), kOwnUin);
  // It goes on over the same link, hooks and all: its packet is
  // acknowledged, news arrive and are acknowledged in turn.
  link.send(server_acks(r.sequence)[0]);
  link.send(ServerPacket(120, 3).le32(42));
  EXPECT_EQ(moved.process(), ConnectionStatus::alive);
  EXPECT_EQ(events, (std::vector<std::string>{
                        "server_ack " + std::to_string(r.sequence),
                        "acked " + std::to_string(r.sequence) + " message attempts=1 tag=61",
                        "user_offline 42"}));
  EXPECT_EQ(moved.in_flight(), 0u);
  EXPECT_EQ(sent(), times(6, "10/3"));

  // The one moved from is a new session: closed, nothing of the old one.
  EXPECT_EQ(client.status(), ConnectionStatus::closed);
  EXPECT_EQ(client.end_reason(), std::error_code{});
  EXPECT_EQ(client.fd(), -1);
  EXPECT_EQ(client.in_flight(), 0u);
  EXPECT_EQ(client.uin(), 0u);
  EXPECT_TRUE(client.acknowledged_sending());
  EXPECT_EQ(client.process(), ConnectionStatus::closed);
  EXPECT_EQ(client.send_message(7, "x").error, errc::not_connected);
  // It connects again, on a link of its own, and leaves the moved one be.
  MemoryLink other;
  ASSERT_FALSE(client.connect(other.client_end()));
  EXPECT_EQ(client.status(), ConnectionStatus::alive);
  client.set_credentials(5, "pw");
  ASSERT_TRUE(client.send_message(7, "x"));
  EXPECT_EQ(other.take_sent().size(), 1u);
  EXPECT_TRUE(link.take_sent().empty());
  EXPECT_EQ(moved.status(), ConnectionStatus::alive);
  EXPECT_EQ(moved.fd(), fd);
  client.disconnect();  // before `other` goes
}

TEST_F(SessionObject, ConnectingWithoutATransportIsAnErrorAndChangesNothing) {
  const auto refused = std::make_error_code(std::errc::connection_refused);
  const struct {
    const char* name;
    std::function<void()> make;
    ConnectionStatus status;
  } cases[] = {
      {"alive, a message in flight", [&] { ASSERT_TRUE(client.send_message(7, "x")); },
       ConnectionStatus::alive},
      {"ended by the server", [&] { deliver(ServerPacket(240, 9)); }, ConnectionStatus::ended},
      {"lost",
       [&] {
         link.fail_receives(refused);
         client.process();
       },
       ConnectionStatus::lost},
      {"closed by the application", [&] { client.disconnect(); }, ConnectionStatus::closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(client.connect(link.client_end()));
    c.make();
    link.take_sent();
    ASSERT_EQ(client.status(), c.status);
    const std::error_code reason = client.end_reason();
    const int fd = client.fd();
    const std::size_t in_flight = client.in_flight();
    events.clear();

    EXPECT_TRUE(client.connect(nullptr));
    EXPECT_EQ(client.status(), c.status);
    EXPECT_EQ(client.end_reason(), reason);
    EXPECT_EQ(client.fd(), fd);
    EXPECT_EQ(client.in_flight(), in_flight);
    EXPECT_TRUE(events.empty());
    if (c.status == ConnectionStatus::alive) {
      // Still on the link: the message goes out again at its time, and
      // news arrive.
      fire();
      EXPECT_EQ(sent().size(), 1u);
      deliver(ServerPacket(120, 4).le32(42));
      EXPECT_EQ(events, std::vector<std::string>{"user_offline 42"});
    }
  }
  Session fresh;
  EXPECT_TRUE(fresh.connect(nullptr));
  EXPECT_EQ(fresh.status(), ConnectionStatus::closed);
  EXPECT_EQ(fresh.end_reason(), std::error_code{});
}

// What a socket watcher heard: one call.
struct Heard {
  int fd;
  bool read;
  bool write;
  bool operator==(const Heard&) const = default;
};

void PrintTo(const Heard& h, std::ostream* os) {
  *os << "(" << h.fd << ", " << h.read << ", " << h.write << ")";
}

TEST_F(SessionObject, TheSocketWatcherHearsOfTheLinksDescriptor) {
  const auto watch = [](std::vector<Heard>& into) {
    return [&into](int fd, bool read, bool write) { into.push_back({fd, read, write}); };
  };
  const auto listed = [this] {
    Session::SocketInterest out[Session::kMaxSockets];
    const std::size_t n = client.sockets(out, std::size(out));
    std::vector<Heard> all;
    for (std::size_t i = 0; i < n; ++i) all.push_back({out[i].fd, out[i].read, out[i].write});
    return all;
  };
  const int fd = client.fd();
  ASSERT_GE(fd, 0);
  const std::vector<Heard> open{{fd, true, false}};
  const std::vector<Heard> open_then_closed{{fd, true, false}, {fd, false, false}};

  std::vector<Heard> first;
  client.set_socket_watcher(watch(first));
  EXPECT_EQ(first, open) << "told at once";
  EXPECT_EQ(listed(), open);
  // Nothing changes while the connection is in use.
  ASSERT_TRUE(client.send_message(7, "x"));
  deliver(ServerPacket(120, 3).le32(42));
  EXPECT_EQ(first, open);

  // A watcher set later hears the descriptors as they are, from the start;
  // the one it replaces hears no more.
  std::vector<Heard> second;
  client.set_socket_watcher(watch(second));
  EXPECT_EQ(second, open);
  client.disconnect();
  EXPECT_EQ(second, open_then_closed);
  EXPECT_EQ(first, open);
  EXPECT_TRUE(listed().empty());

  // A new connection, and its end by the server, as they happen.
  ASSERT_FALSE(client.connect(link.client_end()));
  EXPECT_EQ(listed(), open);
  deliver(ServerPacket(240, 4));
  EXPECT_EQ(second,
            (std::vector<Heard>{
                {fd, true, false}, {fd, false, false}, {fd, true, false}, {fd, false, false}}));
  EXPECT_TRUE(listed().empty());

  // Set while nothing is open: nothing to hear.
  std::vector<Heard> third;
  client.set_socket_watcher(watch(third));
  EXPECT_TRUE(third.empty());
  client.set_socket_watcher(nullptr);
}

// A directory request takes two numbers: the header's, which the result
// names and the acknowledgement settles, and the one after it, which the
// request carries and its reply names again.
TEST_F(SessionObject, DirectoryRepliesCarryTheRequestNumber) {
  std::vector<std::string> heard;
  client.hooks().on_info_reply = [&](const UserInfoEvent& e) {
    heard.push_back("info " + std::to_string(e.request));
  };
  client.hooks().on_ext_info_reply = [&](const ExtInfoEvent& e) {
    heard.push_back("ext_info " + std::to_string(e.request));
  };
  client.hooks().on_user_found = [&](const UserInfoEvent& e) {
    heard.push_back("found " + std::to_string(e.request));
  };
  const auto user_info = [](std::uint16_t command, std::uint16_t sequence, std::uint16_t request) {
    return Bytes(ServerPacket(command, sequence)
                     .le16(request)
                     .le32(4242)
                     .text("nick")
                     .text("Ann")
                     .text("Lee")
                     .text("a@b")
                     .u8(1));
  };
  const auto ext_info = [](std::uint16_t, std::uint16_t sequence, std::uint16_t request) {
    return Bytes(ServerPacket(290, sequence)
                     .le16(request)
                     .le32(4242)
                     .text("city")
                     .le16(7)
                     .u8(1)
                     .text("state")
                     .le16(8)
                     .u8(2)
                     .text("home")
                     .text("page")
                     .text("about"));
  };
  const struct {
    const char* name;
    std::uint16_t counter;  // the next number; 0: as it is
    std::function<SendResult(Session&)> send;
    std::uint16_t command;
    Operation operation;
    std::uint16_t reply_command;
    std::function<Bytes(std::uint16_t, std::uint16_t, std::uint16_t)> reply;
    const char* reported;
  } cases[] = {
      {"information", 0, [](Session& s) { return s.request_info(4242, 71); }, 1120,
       Operation::info_request, 280, user_info, "info"},
      {"extended information", 0, [](Session& s) { return s.request_ext_info(4242, 72); }, 1130,
       Operation::ext_info_request, 290, ext_info, "ext_info"},
      {"search by UIN", 0, [](Session& s) { return s.search_by_uin(4242, 73); }, 1050,
       Operation::search, 140, user_info, "found"},
      {"search by names", 0,
       [](Session& s) { return s.search_by_names("a@b", "nick", "Ann", "Lee", 74); }, 1060,
       Operation::search, 140, user_info, "found"},
      {"information, the header at 65535: the request wraps to 0", 65535,
       [](Session& s) { return s.request_info(4242, 75); }, 1120, Operation::info_request, 280,
       user_info, "info"},
  };
  std::uint16_t server_sequence = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.counter != 0) impl_of(client).state.sequence = c.counter;
    heard.clear();
    recorder.acks.clear();
    const SendResult r = c.send(client);
    ASSERT_TRUE(r) << r.error.message();
    const auto request = static_cast<std::uint16_t>(r.sequence + 1);
    const std::vector<Bytes> out = link.take_sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(summary(out[0]), std::to_string(c.command) + "/" + std::to_string(r.sequence));
    ASSERT_GE(out[0].size(), 12u);
    EXPECT_EQ(read_le16(out[0].data() + 10), request) << "after the 10-byte header";
    EXPECT_EQ(impl_of(client).state.sequence, static_cast<std::uint16_t>(request + 1));

    deliver(c.reply(c.reply_command, ++server_sequence, request));
    EXPECT_EQ(heard,
              std::vector<std::string>{std::string(c.reported) + " " + std::to_string(request)});
    // The header's number is the one acknowledged.
    deliver(server_acks(r.sequence));
    ASSERT_EQ(recorder.acks.size(), 1u);
    EXPECT_EQ(recorder.acks[0].operation, c.operation);
    EXPECT_EQ(recorder.acks[0].sequence, r.sequence);
    EXPECT_EQ(client.in_flight(), 0u);
    link.take_sent();
  }
}

TEST(SessionResults, SayWhyNothingWentOut) {
  MemoryLink link;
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

  ASSERT_FALSE(s.connect(link.client_end()));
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
  EXPECT_TRUE(link.take_sent().empty());
  // The longest text that fits goes out whole.
  const SendResult whole = s.send_message(7, std::string(kMaxMessageText, 'x').c_str());
  ASSERT_TRUE(whole);
  const auto got = link.take_sent();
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
