// The SOCKS5 path against a scripted proxy on loopback: the negotiation's
// bytes, every failure line a proxy can cause, and the prefix of relayed
// datagrams both ways.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "dovetel/client.hpp"
#include "support/hook_recorder.hpp"
#include "support/loopback_socket.hpp"
#include "support/server_packet.hpp"
#include "support/session_fixture.hpp"
#include "support/skip_ahead_clock.hpp"

namespace dovetel::test {
namespace {

// A TCP listener on 127.0.0.1 that plays the proxy's side of one connection
// on a thread of its own: the script reads what the client sends and
// answers.
class ScriptedProxy {
 public:
  using Script = std::function<void(ScriptedProxy&)>;

  ScriptedProxy() : listener_(SOCK_STREAM) { listener_.listen(1); }
  ~ScriptedProxy() {
    if (thread_.joinable()) thread_.join();
    if (conn_ >= 0) close(conn_);
  }

  std::uint16_t port() const { return listener_.port(); }

  // Runs the script once the client has connected.
  void play(Script script) {
    thread_ = std::thread([this, script = std::move(script)] {
      pollfd p{listener_.fd(), POLLIN, 0};
      if (poll(&p, 1, 15000) != 1) return;
      conn_ = accept(listener_.fd(), nullptr, nullptr);
      script(*this);
    });
  }
  void finish() {
    if (thread_.joinable()) thread_.join();
  }

  // Reads exactly n bytes (at most 15 s); what arrived is kept in `got`.
  Bytes expect(std::size_t n) {
    Bytes bytes;
    while (bytes.size() < n) {
      pollfd p{conn_, POLLIN, 0};
      if (poll(&p, 1, 15000) != 1) break;
      std::uint8_t buf[1024];
      const ssize_t r = read(conn_, buf, std::min(sizeof buf, n - bytes.size()));
      if (r <= 0) break;
      bytes.insert(bytes.end(), buf, buf + r);
    }
    got.insert(got.end(), bytes.begin(), bytes.end());
    return bytes;
  }
  void send(const Bytes& bytes) {
    [[maybe_unused]] auto n = write(conn_, bytes.data(), bytes.size());
  }
  void hang_up() {
    close(conn_);
    conn_ = -1;
  }
  // Holds the connection open without answering until the client leaves.
  void stay_silent() {
    pollfd p{conn_, POLLIN, 0};
    poll(&p, 1, 15000);
  }

  Bytes got;

 private:
  LoopbackSocket listener_;
  int conn_ = -1;
  std::thread thread_;
};

Bytes be16(std::uint16_t port_network_order) {
  Bytes b(2);
  std::memcpy(b.data(), &port_network_order, 2);
  return b;
}

// The association reply naming a relay (address in dotted form).
Bytes association_reply(const char* relay, std::uint16_t port_host_order, std::uint8_t code = 0) {
  Bytes reply = {5, code, 0, 1};
  const in_addr_t address = inet_addr(relay);
  const auto* a = reinterpret_cast<const std::uint8_t*>(&address);
  reply.insert(reply.end(), a, a + 4);
  reply.push_back(static_cast<std::uint8_t>(port_host_order >> 8));
  reply.push_back(static_cast<std::uint8_t>(port_host_order & 0xFF));
  return reply;
}

// The proxy's side of a whole successful negotiation without a password.
ScriptedProxy::Script accept_all(std::uint16_t relay_port, const char* relay = "127.0.0.1") {
  return [relay_port, relay](ScriptedProxy& p) {
    p.expect(3);
    p.send({5, 0});
    p.expect(10);
    p.send(association_reply(relay, relay_port));
    p.stay_silent();
  };
}

class Socks5 : public SessionTest {
 protected:
  void TearDown() override {
    disconnect_server();  // lets a silent script end
    proxy.finish();
    SessionTest::TearDown();
  }
  ScriptedProxy proxy;
  LoopbackPeer relay;  // the relay's UDP side
};

struct NegotiationCase {
  const char* name;
  int use_auth;
  const char* user;
  const char* password;
  Bytes offer_and_auth;  // everything before the association request
};

TEST_F(Socks5, OffersTheMethodTheSettingsAllowAndSendsTheCredentials) {
  const NegotiationCase cases[] = {
      {"no auth asked", 0, "user", "pw", hex("05 01 00")},
      {"empty user", 1, "", "pw", hex("05 01 00")},
      {"empty password", 1, "u", "", hex("05 01 00")},
      {"user and password", 1, "u", "pw", hex("05 01 02  01 01 75 02 70 77")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProxy p;
    const bool auth = c.offer_and_auth.size() > 3;
    p.play([&](ScriptedProxy& s) {
      s.expect(3);
      s.send({5, static_cast<std::uint8_t>(auth ? 2 : 0)});
      if (auth) {
        s.expect(c.offer_and_auth.size() - 3);
        s.send({1, 0});
      }
      s.expect(10);
      s.send(association_reply("127.0.0.1", relay.port()));
      s.stay_silent();
    });
    set_proxy("127.0.0.1", p.port(), c.use_auth, c.user, c.password);
    ASSERT_GE(connect_server("127.0.0.1", 4000), 0);
    disconnect_server();
    p.finish();
    const Bytes expected_head = c.offer_and_auth;
    ASSERT_EQ(p.got.size(), expected_head.size() + 10);
    EXPECT_EQ(Bytes(p.got.begin(), p.got.begin() + static_cast<long>(expected_head.size())),
              expected_head);
    // The association: IPv4 0.0.0.0 and the UDP socket's own port.
    Bytes association = hex("05 03 00 01 00 00 00 00");
    const Bytes port = be16(session.proxy.bound_port);
    association.insert(association.end(), port.begin(), port.end());
    EXPECT_EQ(Bytes(p.got.end() - 10, p.got.end()), association);
  }
}

TEST_F(Socks5, SendsALongestUserNameWholeAndRefusesALongerOne) {
  const std::string name255(255, 'n');
  proxy.play([&](ScriptedProxy& s) {
    s.expect(3);
    s.send({5, 2});
    s.expect(2 + 255 + 1 + 2);
    s.send({1, 0});
    s.expect(10);
    s.send(association_reply("127.0.0.1", relay.port()));
    s.stay_silent();
  });
  set_proxy("127.0.0.1", proxy.port(), 1, name255.c_str(), "pw");
  ASSERT_GE(connect_server("127.0.0.1", 4000), 0);
  disconnect_server();
  proxy.finish();
  ASSERT_GE(proxy.got.size(), 5u);
  EXPECT_EQ(proxy.got[3], 1);     // sub-negotiation version
  EXPECT_EQ(proxy.got[4], 0xFF);  // user name length

  capture_logs(2);
  const std::string name256(256, 'n');
  const std::string password256(256, 'p');
  set_proxy("127.0.0.1", 1080, 1, name256.c_str(), "pw");
  EXPECT_EQ(session.proxy.enabled, 0);
  EXPECT_FALSE(session.proxy.host || session.proxy.user || session.proxy.password);
  set_proxy("127.0.0.1", 1080, 1, "u", password256.c_str());
  EXPECT_EQ(session.proxy.enabled, 0);
  EXPECT_EQ(logs, (std::vector<LogLine>{{2, "[SOCKS] User name greater than 255 chars\n"},
                                        {2, "[SOCKS] User password greater than 255 chars\n"}}));
}

// Every way a proxy can refuse: one level-1 line, -1, the TCP connection
// closed, the UDP socket left for disconnect_server.
struct FailureCase {
  const char* name;
  std::function<void(ScriptedProxy&)> script;
  bool with_password;
  const char* line;
};

TEST_F(Socks5, EachRefusalLogsItsLineAndClosesTheProxyConnection) {
  auto after_method = [](Bytes association) {
    return [association](ScriptedProxy& s) {
      s.expect(3);
      s.send({5, 0});
      s.expect(10);
      s.send(association);
      s.stay_silent();
    };
  };
  std::vector<FailureCase> cases = {
      {"method refused",
       [](ScriptedProxy& s) {
         s.expect(3);
         s.send({5, 0xFF});
         s.stay_silent();
       },
       false, "[SOCKS] Authentication method incorrect\n"},
      {"other method chosen",
       [](ScriptedProxy& s) {
         s.expect(3);
         s.send({5, 2});
         s.stay_silent();
       },
       false, "[SOCKS] Authentication method incorrect\n"},
      {"wrong version",
       [](ScriptedProxy& s) {
         s.expect(3);
         s.send({4, 0});
         s.stay_silent();
       },
       false, "[SOCKS] Authentication method incorrect\n"},
      {"hang-up instead of a method",
       [](ScriptedProxy& s) {
         s.expect(3);
         s.send({5});
         s.hang_up();
       },
       false, "[SOCKS] Authentication method incorrect\n"},
      {"password refused",
       [](ScriptedProxy& s) {
         s.expect(3);
         s.send({5, 2});
         s.expect(6);
         s.send({1, 1});
         s.stay_silent();
       },
       true, "[SOCKS] Authorization failure\n"},
      {"hang-up instead of the password's answer",
       [](ScriptedProxy& s) {
         s.expect(3);
         s.send({5, 2});
         s.expect(6);
         s.hang_up();
       },
       true, "[SOCKS] Authorization failure\n"},
      {"code 1", after_method(association_reply("127.0.0.1", 1, 1)), false,
       "[SOCKS] General SOCKS server failure\n"},
      {"code 2", after_method(association_reply("127.0.0.1", 1, 2)), false,
       "[SOCKS] Connection not allowed by ruleset\n"},
      {"code 3", after_method(association_reply("127.0.0.1", 1, 3)), false,
       "[SOCKS] Network unreachable\n"},
      {"code 4", after_method(association_reply("127.0.0.1", 1, 4)), false,
       "[SOCKS] Host unreachable\n"},
      {"code 5", after_method(association_reply("127.0.0.1", 1, 5)), false,
       "[SOCKS] Connection refused\n"},
      {"code 6", after_method(association_reply("127.0.0.1", 1, 6)), false,
       "[SOCKS] TTL expired\n"},
      {"code 7", after_method(association_reply("127.0.0.1", 1, 7)), false,
       "[SOCKS] Command not supported\n"},
      {"code 8", after_method(association_reply("127.0.0.1", 1, 8)), false,
       "[SOCKS] Address type not supported\n"},
      {"code 9", after_method(association_reply("127.0.0.1", 1, 9)), false,
       "[SOCKS] Unknown SOCKS server failure\n"},
      {"short reply with code 0, then the end",
       [](ScriptedProxy& s) {
         s.expect(3);
         s.send({5, 0});
         s.expect(10);
         s.send({5, 0, 0, 1, 127});
         s.hang_up();
       },
       false, "[SOCKS] Unknown SOCKS server failure\n"},
      // A refusal counts as soon as its code is there.
      {"short reply with code 5", after_method({5, 5}), false, "[SOCKS] Connection refused\n"},
      {"nothing at all",
       [](ScriptedProxy& s) {
         s.expect(3);
         s.send({5, 0});
         s.expect(10);
         s.hang_up();
       },
       false, "[SOCKS] Unknown SOCKS server failure\n"},
      {"relay named by domain", after_method(hex("05 00 00 03 7f 00 00 01 10 00")), false,
       "[SOCKS] Address type not supported\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    ScriptedProxy p;
    p.play(c.script);
    set_proxy("127.0.0.1", p.port(), c.with_password ? 1 : 0, "u", "pass");
    capture_logs(1);
    EXPECT_EQ(connect_server("127.0.0.1", 4000), -1);
    EXPECT_EQ(logs, (std::vector<LogLine>{{1, c.line}}));
    EXPECT_FALSE(session.proxy_open);
    EXPECT_TRUE(session.udp_open);
    disconnect_server();
    p.finish();
  }
}

// The settings are public fields: a user name written past set_proxy's
// check must still not overrun its length byte or the request buffer.
TEST_F(Socks5, AUserNameSetPastSetProxyIsStillBounded) {
  proxy.play([](ScriptedProxy& s) {
    s.expect(3);
    s.send({5, 2});
    s.stay_silent();
  });
  set_proxy("127.0.0.1", proxy.port(), 1, "u", "pw");
  session.proxy.user = std::string(2000, 'u');
  capture_logs(1);
  EXPECT_EQ(connect_server("127.0.0.1", 4000), -1);
  EXPECT_EQ(logs, (std::vector<LogLine>{{1, "[SOCKS] User name greater than 255 chars\n"}}));
  EXPECT_FALSE(session.proxy_open);
  disconnect_server();
  proxy.finish();
  EXPECT_EQ(proxy.got.size(), 3u) << "no credentials sent";
}

// The default bound of a step, on a clock that skips ahead while the call
// waits: the offer goes out and, 10 s later, the connection fails.
TEST_F(Socks5, FailsWhenTheProxyDoesNotAnswerWithinTenSeconds) {
  proxy.play([](ScriptedProxy& s) {
    s.expect(3);
    s.stay_silent();
  });
  set_proxy("127.0.0.1", proxy.port(), 0, "", "");
  capture_logs(1);
  SkipAheadClock clock(default_session());
  default_session().set_clock(clock.source());
  EXPECT_EQ(connect_server("127.0.0.1", 4000), -1);
  default_session().set_clock(nullptr);
  EXPECT_EQ(clock.elapsed(), std::chrono::seconds(10));
  EXPECT_EQ(logs,
            (std::vector<LogLine>{{1, "[SOCKS] The proxy did not answer within 10 seconds\n"}}));
  EXPECT_FALSE(session.proxy_open);
  proxy.finish();
  EXPECT_EQ(proxy.got, hex("05 01 00")) << "the offer went out; its answer never came";
}

TEST_F(Socks5, FailuresBeforeTheNegotiation) {
  capture_logs(1);
  set_proxy("", 1080, 0, "", "");
  EXPECT_EQ(connect_server("127.0.0.1", 4000), -1);
  // A closed port: nobody listens on the scripted proxy's port once it is
  // gone.
  std::uint16_t closed_port;
  {
    ScriptedProxy gone;
    closed_port = gone.port();
  }
  set_proxy("127.0.0.1", closed_port, 0, "", "");
  EXPECT_EQ(connect_server("127.0.0.1", 4000), -1);
  EXPECT_EQ(logs, (std::vector<LogLine>{{1, "[SOCKS] Can't find hostname: \n"},
                                        {1, "[SOCKS] Connection refused\n"}}));
}

TEST_F(Socks5, AServerHostThatCannotBeFoundClosesTheProxyConnection) {
  proxy.play(accept_all(relay.port()));
  set_proxy("127.0.0.1", proxy.port(), 0, "", "");
  capture_logs(1);
  EXPECT_EQ(connect_server("", 4000), -1);
  EXPECT_EQ(logs, (std::vector<LogLine>{{1, "Can't find hostname: \n"}}));
  EXPECT_FALSE(session.proxy_open);
}

// Through the relay every datagram names the server in a 10-byte prefix,
// and only datagrams that name it back are taken in.
TEST_F(Socks5, WrapsEveryDatagramAndTakesInOnlyTheServers) {
  // 0.0.0.0 as the relay means the proxy's own address.
  proxy.play(accept_all(relay.port(), "0.0.0.0"));
  set_proxy("127.0.0.1", proxy.port(), 0, "", "");
  ASSERT_GE(connect_server("10.0.0.1", 4000), 0);
  init_session(42, "pw");

  const std::uint8_t packet[10] = {2, 0, 0x2e, 4, 1, 0, 42, 0, 0, 0};
  EXPECT_EQ(send_packet(get_socket(), packet, sizeof packet), 10);
  const auto sent = relay.receive();
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, hex("00 00 00 01 0a 00 00 01 0f a0  02 00 2e 04 01 00 2a 00 00 00"));

  HookRecorder hooks;
  hooks.install();
  capture_logs(2);
  const Bytes message = ServerPacket(server_cmd::online_message, 7)
                            .le32(99)
                            .le16(message_type::text)
                            .le16(3)
                            .raw("hi")
                            .u8(0);
  auto relayed = [&](const char* prefix) {
    Bytes d = hex(prefix);
    d.insert(d.end(), message.begin(), message.end());
    return d;
  };
  const char* kForged = "[SOCKS] Dropped a relayed datagram that does not come from the server\n";
  struct Case {
    const char* name;
    Bytes datagram;
    bool taken;
  };
  const Case cases[] = {
      {"another sender's address", relayed("00 00 00 01 0a 00 00 02 0f a0"), false},
      {"another port", relayed("00 00 00 01 0a 00 00 01 0f a1"), false},
      {"a fragment", relayed("00 00 01 01 0a 00 00 01 0f a0"), false},
      {"a domain address", relayed("00 00 00 03 0a 00 00 01 0f a0"), false},
      {"shorter than a prefix", hex("00 00 00 01 0a"), false},
      {"too long for the receive buffer",
       [&] {
         Bytes d = relayed("00 00 00 01 0a 00 00 01 0f a0");
         d.resize(10 + kReceiveBufferSize + 1, 'x');
         return d;
       }(),
       false},
      {"the server", relayed("00 00 00 01 0a 00 00 01 0f a0"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hooks.events.clear();
    logs.clear();
    relay.send(c.datagram);
    pollfd ready{get_socket(), POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 2000), 1);
    process_incoming();
    EXPECT_TRUE(session.udp_open) << "a dropped datagram is no lost connection";
    if (c.taken) {
      ASSERT_EQ(hooks.events.size(), 1u);
      EXPECT_NE(hooks.events[0].find("'hi'"), std::string::npos) << hooks.events[0];
      EXPECT_TRUE(logs.empty());
    } else {
      EXPECT_TRUE(hooks.events.empty());
      ASSERT_EQ(logs.size(), 1u);
      if (c.datagram.size() <= 10 + kReceiveBufferSize) {
        EXPECT_EQ(logs[0].text, kForged);
      }
    }
  }
  // The message was acknowledged through the relay, prefix and all.
  const auto ack = relay.receive();
  ASSERT_TRUE(ack);
  EXPECT_EQ(Bytes(ack->begin(), ack->begin() + 14),
            hex("00 00 00 01 0a 00 00 01 0f a0 02 00 0a 00"));
}

TEST_F(Socks5, ALongPacketIsRefusedRatherThanCut) {
  proxy.play(accept_all(relay.port()));
  set_proxy("127.0.0.1", proxy.port(), 0, "", "");
  ASSERT_GE(connect_server("127.0.0.1", 4000), 0);
  Bytes packet(kMaxProxiedPacket + 1, 7);
  capture_logs(2);
  EXPECT_LT(send_packet(get_socket(), packet.data(), packet.size()), 0);
  EXPECT_EQ(logs.size(), 1u);
  // A datagram sent on loopback is queued at the relay before its send
  // returns.
  EXPECT_TRUE(relay.queued().empty());
  packet.pop_back();
  EXPECT_EQ(send_packet(get_socket(), packet.data(), packet.size()),
            static_cast<ssize_t>(kMaxProxiedPacket));
  const auto whole = relay.receive();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), kProxyPrefixSize + kMaxProxiedPacket);
}

TEST_F(Socks5, CheckProxyConnectionDrainsBytesAndNoticesTheEnd) {
  std::promise<void> hang_up;
  proxy.play([&, word = hang_up.get_future().share()](ScriptedProxy& s) {
    s.expect(3);
    s.send({5, 0});
    s.expect(10);
    s.send(association_reply("127.0.0.1", relay.port()));
    s.send({1, 2, 3});
    // Waits for the test's word, then ends the connection.
    word.wait_for(std::chrono::seconds(15));
    s.hang_up();
  });
  set_proxy("127.0.0.1", proxy.port(), 0, "", "");
  ASSERT_GE(connect_server("127.0.0.1", 4000), 0);
  int disconnected = 0;
  session.hooks.on_disconnected = [&] { ++disconnected; };
  capture_logs(1);

  pollfd ready{get_proxy_socket(), POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 2000), 1);
  check_proxy_connection();  // bytes waiting: dropped
  check_proxy_connection();  // nothing waiting: nothing happens
  EXPECT_EQ(disconnected, 0);
  EXPECT_TRUE(session.proxy_open && session.udp_open);
  EXPECT_TRUE(logs.empty());

  hang_up.set_value();
  ASSERT_EQ(poll(&ready, 1, 20000), 1);
  check_proxy_connection();
  EXPECT_EQ(disconnected, 1);
  EXPECT_FALSE(session.proxy_open || session.udp_open);
  EXPECT_EQ(logs, (std::vector<LogLine>{{1, "[SOCKS] Connection terminated\n"}}));
}

TEST_F(Socks5, UnsetProxyMakesTheNextConnectionDirect) {
  set_proxy("127.0.0.1", proxy.port(), 0, "", "");
  unset_proxy();
  ASSERT_GE(connect_server("127.0.0.1", relay.port()), 0);
  const std::uint8_t probe[1] = {9};
  EXPECT_EQ(send_packet(get_socket(), probe, 1), 1);
  const auto got = relay.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Bytes{9});
  EXPECT_FALSE(session.proxy_open);
}

}  // namespace
}  // namespace dovetel::test
