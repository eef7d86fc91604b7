// Session objects on real sockets where the sockets are the point: a name
// server that answers slowly holds up only the session waiting for it, and
// a session reaches a server over IPv6.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "dovetel/packet_layouts.hpp"
#include "dovetel/session.hpp"
#include "support/dns_stub.hpp"
#include "support/loopback_peer.hpp"
#include "support/loopback_socket.hpp"
#include "support/server_packet.hpp"
#include "support/server_process.hpp"

namespace dovetel::test {
namespace {

// One poll loop over any number of sessions, as an application runs it:
// the descriptors each session names, the earliest deadline, then process
// and on_timer for every session. `extra` descriptors (a test's own) wake
// the loop too.
class Loop {
 public:
  explicit Loop(std::vector<Session*> sessions) : sessions_(std::move(sessions)) {}

  // Turns until `done` holds, at most `limit` of real time.
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= give_up) return false;
      turn(100);
    }
    return true;
  }

  void turn(int longest_ms) {
    std::vector<pollfd> fds;
    int wait = longest_ms;
    for (Session* s : sessions_) {
      Session::SocketInterest w[Session::kMaxSockets];
      const std::size_t n = s->sockets(w, Session::kMaxSockets);
      for (std::size_t i = 0; i < n; ++i) {
        fds.push_back({w[i].fd, static_cast<short>((w[i].read ? POLLIN : 0) |
                                                   (w[i].write ? POLLOUT : 0)),
                       0});
      }
      const int t = s->timeout_ms();
      if (t >= 0 && t < wait) wait = t;
    }
    poll(fds.data(), fds.size(), wait);
    for (Session* s : sessions_) {
      s->process();
      s->on_timer();
    }
  }

 private:
  std::vector<Session*> sessions_;
};

TEST(NonBlockingConnect, ASlowNameServerHoldsUpOnlyTheSessionThatAsked) {
  DnsStub names;
  LoopbackPeer server;  // plays the server for both sessions

  Session waiting;
  bool connected = false;
  waiting.hooks().on_connected = [&] { connected = true; };
  ASSERT_FALSE(waiting.set_name_servers(names.servers().c_str()));
  waiting.set_credentials(1001, "pw1");
  ASSERT_FALSE(waiting.connect("slow.dovetel.test", server.port()));
  EXPECT_EQ(waiting.status(), ConnectionStatus::connecting);
  EXPECT_EQ(waiting.fd(), -1);
  EXPECT_EQ(waiting.login(kStatusOnline).error, errc::not_connected);
  // The lookup's descriptor is what the session waits on, and its deadline
  // bounds the wait.
  Session::SocketInterest watched[Session::kMaxSockets];
  ASSERT_GE(waiting.sockets(watched, Session::kMaxSockets), 1u);
  EXPECT_GE(waiting.timeout_ms(), 0);
  // The queries it sent (one for each family) are held unanswered.
  std::vector<DnsStub::Query> queries;
  if (auto q = names.wait_query(std::chrono::seconds(5))) queries.push_back(*q);
  while (auto q = names.take_query()) queries.push_back(*q);
  ASSERT_FALSE(queries.empty());
  EXPECT_EQ(queries[0].name, "slow.dovetel.test");

  // Meanwhile a second session on the same loop logs in and is answered.
  Session other;
  other.set_credentials(1002, "pw2");
  bool acked = false;
  other.hooks().on_acked = [&](const AckEvent& e) { acked = e.operation == Operation::login; };
  ASSERT_FALSE(other.connect("127.0.0.1", server.port()));
  ASSERT_EQ(other.status(), ConnectionStatus::alive);
  const SendResult login = other.login(kStatusOnline);
  ASSERT_TRUE(login);
  ASSERT_TRUE(server.receive());
  server.send(ServerPacket(10, login.sequence));
  Loop loop({&waiting, &other});
  ASSERT_TRUE(loop.run_until([&] { return acked; }, std::chrono::seconds(5)));
  EXPECT_EQ(waiting.status(), ConnectionStatus::connecting) << "nobody answered its name";
  EXPECT_FALSE(connected);

  // The name server answers at last, this query and any that follow: the
  // first session connects.
  const auto answer = [&names](const DnsStub::Query& q) {
    if (q.type == DnsStub::kTypeA) {
      names.answer(q, {"127.0.0.1"});
    } else {
      names.answer(q, {});
    }
  };
  for (const DnsStub::Query& q : queries) answer(q);
  ASSERT_TRUE(loop.run_until(
      [&] {
        while (auto q = names.take_query()) answer(*q);
        return connected;
      },
      std::chrono::seconds(5)));
  EXPECT_EQ(waiting.status(), ConnectionStatus::alive);
  ASSERT_TRUE(waiting.send_keep_alive());
  const auto first = server.receive();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)[2] | (*first)[3] << 8, client_cmd::keep_alive);
}

TEST(NonBlockingConnect, ANameThatDoesNotExistEndsTheAttemptWithItsReason) {
  DnsStub names;
  Session s;
  std::vector<DisconnectEvent> ends;
  s.hooks().on_disconnected = [&](const DisconnectEvent& e) { ends.push_back(e); };
  std::vector<std::string> lines;
  s.set_log_level(1);
  s.hooks().on_log = [&](std::time_t, std::uint8_t, const char* text) { lines.push_back(text); };
  ASSERT_FALSE(s.set_name_servers(names.servers().c_str()));
  ASSERT_FALSE(s.connect("missing.dovetel.test", 4000));
  while (auto q = names.wait_query(std::chrono::seconds(5))) {
    names.answer_nxdomain(*q);
    Loop({&s}).turn(100);
    if (s.status() != ConnectionStatus::connecting) break;
  }
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].status, ConnectionStatus::lost);
  EXPECT_EQ(ends[0].reason, errc::host_not_found);
  EXPECT_EQ(s.status(), ConnectionStatus::lost);
  EXPECT_EQ(s.end_reason(), errc::host_not_found);
  EXPECT_EQ(lines, std::vector<std::string>{"Can't find hostname: missing.dovetel.test\n"});
  Session::SocketInterest watched[Session::kMaxSockets];
  EXPECT_EQ(s.sockets(watched, Session::kMaxSockets), 0u) << "nothing is left open";
  EXPECT_EQ(s.set_name_servers("127.0.0.1:notaport"), std::errc::invalid_argument);
}

// A socket closed and another opened under the same number within one call
// is told as gone and then new: an epoll set has dropped the old one by then
// and must learn the new one.
TEST(SocketWatcher, ASocketReopenedUnderItsNumberIsToldAsGoneAndNew) {
  LoopbackPeer first;
  LoopbackPeer second;
  Session s;
  std::vector<std::string> told;
  s.set_socket_watcher([&](int fd, bool read, bool write) {
    told.push_back(std::to_string(fd) + (read ? " r" : "") + (write ? " w" : "") +
                   (!read && !write ? " gone" : ""));
  });
  ASSERT_FALSE(s.connect("127.0.0.1", first.port()));
  const int fd = s.fd();
  ASSERT_EQ(told, std::vector<std::string>{std::to_string(fd) + " r"});
  told.clear();
  ASSERT_FALSE(s.connect("127.0.0.1", second.port()));
  ASSERT_EQ(s.fd(), fd) << "the system gives the lowest free number again";
  EXPECT_EQ(told, (std::vector<std::string>{std::to_string(fd) + " gone",
                                            std::to_string(fd) + " r"}));
  told.clear();
  s.process();
  EXPECT_TRUE(told.empty()) << "nothing changed";
  s.disconnect();
  EXPECT_EQ(told, std::vector<std::string>{std::to_string(fd) + " gone"});
}

class OverIpv6 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ipv6_loopback_usable()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  }
};

// The login packet names the connection's IPv4 address, and 0.0.0.0 over
// IPv6; every form of the address is taken.
TEST_F(OverIpv6, TheLoginNamesNoAddressAndEveryFormOfTheHostConnects) {
  const LoopbackSocket peer(SOCK_DGRAM, AF_INET6);
  for (const char* host : {"::1", "[::1]"}) {
    SCOPED_TRACE(host);
    Session s;
    s.set_credentials(4242, "pw");
    ASSERT_FALSE(s.connect(host, peer.port()));
    ASSERT_EQ(s.status(), ConnectionStatus::alive) << "a numeric address connects at once";
    ASSERT_TRUE(s.login(kStatusOnline));
    pollfd ready{peer.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 2000), 1);
    std::uint8_t buf[1100];
    const ssize_t n = recv(peer.fd(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    ByteReader in(buf, static_cast<std::size_t>(n));
    ASSERT_EQ(layout::read_client_header(in).command, client_cmd::login);
    layout::Login body;
    ASSERT_TRUE(layout::read_login(in, body));
    EXPECT_EQ(std::vector<std::uint8_t>(body.address, body.address + 4),
              (std::vector<std::uint8_t>{0, 0, 0, 0}));
  }
}

TEST_F(OverIpv6, TwoSessionsExchangeAMessageThroughTheServerOnIpv6) {
  ServerProcess server;
  const std::uint32_t alice = server.add_account("alice-pw");
  const std::uint32_t bob = server.add_account("bob-pw");
  server.start({"--address", "::1"});
  Session a;
  Session b;
  a.set_credentials(alice, "alice-pw");
  b.set_credentials(bob, "bob-pw");
  int logged_in = 0;
  std::vector<std::string> got;
  for (Session* s : {&a, &b}) {
    s->hooks().on_logged_in = [&] { ++logged_in; };
    ASSERT_FALSE(s->connect("::1", server.port()));
    ASSERT_TRUE(s->login(kStatusOnline));
  }
  b.hooks().on_message = [&](const MessageEvent& m) { got.push_back(m.text); };
  Loop loop({&a, &b});
  ASSERT_TRUE(loop.run_until([&] { return logged_in == 2; })) << server.output();
  bool confirmed = false;
  a.hooks().on_acked = [&](const AckEvent& e) { confirmed = confirmed || e.tag == 7; };
  ASSERT_TRUE(a.send_message(bob, "over six", 7));
  ASSERT_TRUE(loop.run_until([&] { return confirmed && !got.empty(); })) << server.output();
  EXPECT_EQ(got, std::vector<std::string>{"over six"});
}

}  // namespace
}  // namespace dovetel::test
