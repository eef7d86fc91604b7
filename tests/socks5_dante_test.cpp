// The relayed path against the real dante SOCKS5 server and the real
// dovetel-server: login and messages both ways through the relay, the user
// name method, datagrams from strangers, and the proxy going away.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "dovetel/client.hpp"
#include "dovetel/session.hpp"
#include "support/dante_proxy.hpp"
#include "support/loopback_socket.hpp"
#include "support/raw_client.hpp"
#include "support/server_packet.hpp"
#include "support/server_process.hpp"
#include "support/session_fixture.hpp"

namespace dovetel::test {
namespace {

// Runs a client against a real server process with a real SOCKS5 proxy between them. SetUp creates
// two accounts, starts the server and hooks the session so that logins and messages land in
// logged_in and messages; each test then starts its own proxy. Nothing runs in the background on
// the client's side: datagrams are handled only while serve_until polls, so a test must call it
// before it looks at those fields. One test leaves the shared session aside and drives two Session
// objects with a poll loop of its own.
class ThroughDante : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // The skip returns from SetUp, so without a usable proxy no account is made, the server is not
    // started and the test body does not run.
    if (const std::string why = DanteProxy::unavailable(); !why.empty()) GTEST_SKIP() << why;
    alice = server.add_account("alice-pw", {"--nick", "alice"});
    bob = server.add_account("bob-pw", {"--nick", "bob"});
    server.start();
    session.hooks.on_logged_in = [this] { logged_in = true; };
    session.hooks.on_message = [this](Uin from, std::uint8_t, std::uint8_t, std::uint8_t,
                                      std::uint8_t, std::uint16_t, const char* text) {
      messages.push_back(std::to_string(from) + ": " + text);
    };
  }

  // Handles the session's datagrams until `done` holds (at most timeout_ms).
  bool serve_until(const std::function<bool()>& done, int timeout_ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Also stops once the session has closed its UDP socket, since there is nothing left to poll.
    while (!done() && std::chrono::steady_clock::now() < deadline && session.udp_open) {
      pollfd ready{get_socket(), POLLIN, 0};
      // Waits at most 100 ms a turn, so the condition and the deadline are looked at again even
      // when no datagram comes.
      if (poll(&ready, 1, 100) == 1) process_incoming();
    }
    // Asked once more, so that a datagram handled in the last turn still counts.
    return done();
  }

  // Logs alice in through the proxy.
  void log_in_through(std::uint16_t proxy_port, int use_auth = 0, const char* user = "",
                      const char* password = "") {
    // The proxy has to be set before connect_server, which negotiates with it and returns -1 if
    // that fails.
    set_proxy("127.0.0.1", proxy_port, use_auth, user, password);
    init_session(alice, "alice-pw");
    ASSERT_GE(connect_server("127.0.0.1", server.port()), 0);
    login(kStatusOnline);
    ASSERT_TRUE(serve_until([this] { return logged_in; })) << server.output();
  }

  ServerProcess server;
  std::uint32_t alice = 0;
  std::uint32_t bob = 0;
  bool logged_in = false;
  std::vector<std::string> messages;
};

TEST_F(ThroughDante, LogsInAndExchangesMessagesThroughTheRelay) {
  DanteProxy dante({});
  log_in_through(dante.port());

  // The peer talks to the server's port directly; only alice's traffic passes the relay.
  RawClient peer(server.port(), bob);
  ASSERT_TRUE(peer.login("bob-pw"));
  send_message(bob, "through the relay");
  const auto delivered = peer.wait_for(server_cmd::online_message);
  ASSERT_TRUE(delivered.has_value());
  // Built from the whole packet, zero bytes included, so the text is found wherever it lies behind
  // the header.
  const std::string wire(delivered->begin(), delivered->end());
  EXPECT_NE(wire.find("through the relay"), std::string::npos);

  peer.send_text(alice, "and back");
  EXPECT_TRUE(serve_until([this] { return !messages.empty(); }));
  EXPECT_EQ(messages, (std::vector<std::string>{std::to_string(bob) + ": and back"}));
}

TEST_F(ThroughDante, TheUserNameMethodChecksThePassword) {
  SystemUser user;
  DanteProxy dante({.username_method = true});
  // Level 1 keeps the failure lines and leaves out the negotiation's level 4 progress lines, so
  // the logs can be compared exactly.
  capture_logs(1);

  // Offering no method to a proxy that wants one.
  set_proxy("127.0.0.1", dante.port(), 0, "", "");
  EXPECT_EQ(connect_server("127.0.0.1", server.port()), -1);
  // A wrong password.
  set_proxy("127.0.0.1", dante.port(), 1, user.name().c_str(), "wrong-password");
  EXPECT_EQ(connect_server("127.0.0.1", server.port()), -1);
  EXPECT_EQ(logs, (std::vector<LogLine>{{1, "[SOCKS] Authentication method incorrect\n"},
                                        {1, "[SOCKS] Authorization failure\n"}}));

  // The right one, and the session works.
  logs.clear();
  log_in_through(dante.port(), 1, user.name().c_str(), user.password().c_str());
  EXPECT_TRUE(logs.empty());
}

// With a relay that forwards from any sender, a stranger's datagram to the
// relay's outer side (where the server's datagrams arrive) reaches the
// client; its prefix names the stranger, so it is dropped.
TEST_F(ThroughDante, DropsWhatAStrangerSendsToTheRelay) {
  DanteProxy dante({.connect_destination = false});
  log_in_through(dante.port());
  // The server saw alice at the relay's outer address.
  const std::string marker = std::to_string(alice) + " logged in from 127.0.0.1:";
  ASSERT_TRUE(server.wait_for_output(marker));
  const std::string& out = server.output();
  const auto relay =
      static_cast<std::uint16_t>(std::stoul(out.substr(out.find(marker) + marker.size())));

  // Capturing starts after the login, so the dropped datagram's line is the only one expected.
  capture_logs(2);
  LoopbackSocket stranger;
  stranger.connect_to(relay);
  // A well-formed message that claims to come from bob, so only its origin speaks against it. The
  // length 7 is the six letters of "forged" and the closing zero byte.
  const Bytes forged = ServerPacket(server_cmd::online_message, 999)
                           .le32(bob)
                           .le16(message_type::text)
                           .le16(7)
                           .raw("forged")
                           .u8(0);
  send(stranger.fd(), forged.data(), forged.size(), 0);
  const std::string dropped =
      "[SOCKS] Dropped a relayed datagram that does not come from the server\n";
  EXPECT_TRUE(serve_until([&] { return !logs.empty(); }, 5000)) << dante.log();
  stranger.close();
  EXPECT_EQ(logs, (std::vector<LogLine>{{2, dropped}}));
  EXPECT_TRUE(messages.empty());

  // The server's own datagrams still come through.
  RawClient peer(server.port(), bob);
  ASSERT_TRUE(peer.login("bob-pw"));
  peer.send_text(alice, "genuine");
  EXPECT_TRUE(serve_until([this] { return !messages.empty(); }));
  EXPECT_EQ(messages, (std::vector<std::string>{std::to_string(bob) + ": genuine"}));
}

// A session object negotiates with the proxy on its event loop: connect()
// returns at once, and another session on the same loop goes on meanwhile.
TEST_F(ThroughDante, ASessionObjectNegotiatesOnItsLoopWithoutWaiting) {
  DanteProxy dante({});
  Session relayed;
  Session direct;
  relayed.set_credentials(alice, "alice-pw");
  direct.set_credentials(bob, "bob-pw");
  bool connected = false;
  int logged_in = 0;
  std::vector<std::string> got;
  // Login waits for this hook because the relayed session is not connected until the negotiation
  // is over; the direct one can log in right after connect().
  relayed.hooks().on_connected = [&] {
    connected = true;
    relayed.login(kStatusOnline);
  };
  for (Session* s : {&relayed, &direct}) s->hooks().on_logged_in = [&] { ++logged_in; };
  direct.hooks().on_message = [&](const MessageEvent& m) { got.push_back(m.text); };
  // set_proxy and connect return something that is false on success, whereas login and
  // send_message return true on success.
  ASSERT_FALSE(relayed.set_proxy("127.0.0.1", dante.port(), false, "", ""));
  ASSERT_FALSE(relayed.connect("127.0.0.1", server.port()));
  EXPECT_EQ(relayed.status(), ConnectionStatus::connecting);
  // There is no UDP socket to hand out while the proxy is still being negotiated with.
  EXPECT_EQ(relayed.fd(), -1);
  ASSERT_FALSE(direct.connect("127.0.0.1", server.port()));
  ASSERT_TRUE(direct.login(kStatusOnline));

  const auto run_until = [&](const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      std::vector<pollfd> fds;
      // Upper limit for one poll; a session with an earlier timer lowers it. With timeouts of -1
      // and 40 the wait becomes 40, as a negative value means no timer.
      int wait = 100;
      for (Session* s : {&relayed, &direct}) {
        // Asked anew each turn, because the sockets and what they wait for change as the
        // negotiation moves on.
        Session::SocketInterest w[Session::kMaxSockets];
        const std::size_t n = s->sockets(w, Session::kMaxSockets);
        for (std::size_t i = 0; i < n; ++i) {
          fds.push_back({w[i].fd, static_cast<short>((w[i].read ? POLLIN : 0) |
                                                     (w[i].write ? POLLOUT : 0)),
                         0});
        }
        if (const int t = s->timeout_ms(); t >= 0 && t < wait) wait = t;
      }
      poll(fds.data(), fds.size(), wait);
      // Both sessions get their turn whatever poll reported, so a timer that is due fires without
      // any traffic.
      for (Session* s : {&relayed, &direct}) {
        s->process();
        s->on_timer();
      }
    }
    return done();
  };
  ASSERT_TRUE(run_until([&] { return connected && logged_in == 2; }))
      << dante.log() << server.output();
  // The TCP connection to the proxy stays open after the negotiation, as a SOCKS5 UDP association
  // ends with it.
  EXPECT_GE(relayed.proxy_fd(), 0);
  bool confirmed = false;
  // Matches the tag 3 passed to send_message below. Once set, confirmed stays set, even if an
  // acknowledgement with another tag follows.
  relayed.hooks().on_acked = [&](const AckEvent& e) { confirmed = confirmed || e.tag == 3; };
  ASSERT_TRUE(relayed.send_message(bob, "relayed, not waited for", 3));
  // The acknowledgement and bob's copy can arrive in either order, so the loop waits for both.
  ASSERT_TRUE(run_until([&] { return confirmed && !got.empty(); })) << server.output();
  EXPECT_EQ(got, std::vector<std::string>{"relayed, not waited for"});
}

TEST_F(ThroughDante, NoticesWhenTheProxyGoesAway) {
  DanteProxy dante({});
  log_in_through(dante.port());
  int disconnected = 0;
  session.hooks.on_disconnected = [&] { ++disconnected; };
  dante.kill();
  // A closed TCP connection polls as readable, so this waits until the proxy's end is visible
  // before the check is made.
  pollfd ready{get_proxy_socket(), POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 5000), 1);
  check_proxy_connection();
  EXPECT_EQ(disconnected, 1);
  // Losing the proxy takes the UDP side down too, since the relay is gone with it.
  EXPECT_FALSE(session.udp_open || session.proxy_open);
}

}  // namespace
}  // namespace dovetel::test
