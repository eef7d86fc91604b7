// dovetel-server over IPv6: client addresses of either family as the
// server holds, prints and compares them; the limits per address, which
// count an IPv6 client by its /64; and the real server on ::1 and on ::
// (dual stack), with clients of both families logging in and exchanging
// messages.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "direct_server_fixture.hpp"
#include "dovetel/packet_layouts.hpp"
#include "dovetel/protocol.hpp"
#include "dovetel/wire.hpp"
#include "endpoint.hpp"
#include "support/loopback_socket.hpp"
#include "support/program_run.hpp"
#include "support/raw_client.hpp"
#include "support/server_process.hpp"

namespace dovetel::test {
namespace {

using server::Clock;
using server::Endpoint;
using server::SocketName;

// A sender's address as an IPv4 socket reports it.
SocketName v4_name(const char* address, std::uint16_t port) {
  SocketName name{};
  name.v4.sin_family = AF_INET;
  name.v4.sin_port = htons(port);
  if (inet_pton(AF_INET, address, &name.v4.sin_addr) != 1) throw std::invalid_argument(address);
  return name;
}

// The same as an IPv6 socket reports it, the interface of a link-local
// address included.
SocketName v6_name(const char* address, std::uint16_t port, std::uint32_t scope = 0) {
  SocketName name{};
  name.v6.sin6_family = AF_INET6;
  name.v6.sin6_port = htons(port);
  name.v6.sin6_scope_id = scope;
  if (inet_pton(AF_INET6, address, &name.v6.sin6_addr) != 1) throw std::invalid_argument(address);
  return name;
}

socklen_t size_of(const SocketName& name) {
  return name.v4.sin_family == AF_INET ? sizeof name.v4 : sizeof name.v6;
}

Endpoint endpoint_of(const SocketName& name) {
  Endpoint e;
  if (!Endpoint::from_socket(name, size_of(name), e)) throw std::invalid_argument("refused");
  return e;
}

// How the server prints each kind of client address (the IPv4 forms byte
// for byte as before IPv6), what it tells the client of its IPv4 address,
// and the socket address it answers to: through an IPv6 socket the very
// address and interface it came from (an IPv4 client as ::ffff:a.b.c.d),
// through an IPv4 socket only an IPv4 address.
TEST(ClientAddress, IsPrintedToldAndAnsweredAsItCame) {
  struct Case {
    const char* name;
    SocketName sender;
    const char* text;
    std::uint32_t ipv4;    // host order; 0 for an IPv6 client
    const char* answered;  // the address an IPv6 socket answers
    std::uint32_t scope;   // and the interface
  };
  const Case cases[] = {
      {"IPv4", v4_name("127.0.0.1", 40000), "127.0.0.1:40000", 0x7F000001, "::ffff:127.0.0.1", 0},
      {"IPv4 through a dual-stack socket", v6_name("::ffff:192.0.2.7", 4000), "192.0.2.7:4000",
       0xC0000207, "::ffff:192.0.2.7", 0},
      {"IPv6 loopback", v6_name("::1", 40000), "[::1]:40000", 0, "::1", 0},
      {"IPv6", v6_name("2001:db8::8:1", 65535), "[2001:db8::8:1]:65535", 0, "2001:db8::8:1", 0},
      {"IPv4-compatible IPv6, not mapped", v6_name("::192.0.2.7", 1), "[::192.0.2.7]:1", 0,
       "::192.0.2.7", 0},
      {"link-local on interface 3", v6_name("fe80::1:2", 40000, 3), "[fe80::1:2%3]:40000", 0,
       "fe80::1:2", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Endpoint e = endpoint_of(c.sender);
    EXPECT_EQ(e.text(), c.text);
    EXPECT_EQ(e.is_ipv4(), c.ipv4 != 0);
    EXPECT_EQ(e.ipv4(), c.ipv4);

    SocketName back;
    ASSERT_EQ(e.to_socket(AF_INET6, back), sizeof back.v6);
    const SocketName expected = v6_name(c.answered, 0);
    EXPECT_EQ(back.v6.sin6_family, AF_INET6);
    EXPECT_EQ(std::memcmp(&back.v6.sin6_addr, &expected.v6.sin6_addr, sizeof back.v6.sin6_addr), 0);
    EXPECT_EQ(back.v6.sin6_scope_id, c.scope);
    EXPECT_EQ(ntohs(back.v6.sin6_port), e.port);
    EXPECT_EQ(endpoint_of(back), e);

    const socklen_t v4_size = e.to_socket(AF_INET, back);
    if (c.ipv4 == 0) {
      EXPECT_EQ(v4_size, 0u) << "an IPv4 socket cannot reach it";
    } else {
      ASSERT_EQ(v4_size, sizeof back.v4);
      EXPECT_EQ(back.v4.sin_family, AF_INET);
      EXPECT_EQ(ntohl(back.v4.sin_addr.s_addr), c.ipv4);
      EXPECT_EQ(ntohs(back.v4.sin_port), e.port);
    }
  }
}

// Endpoints are the same client exactly when address, port and (for a
// link-local address) interface are: an IPv4 client is one client whether
// an IPv4 or a dual-stack socket took its datagram. The tables' keyed hash
// agrees.
TEST(ClientAddress, IsTheSameClientOnlyWithTheSameAddressPortAndInterface) {
  struct Named {
    int client;  // the same number: the same client
    SocketName sender;
  };
  const Named senders[] = {
      {1, v4_name("127.0.0.1", 40000)},  {1, v6_name("::ffff:127.0.0.1", 40000)},
      {2, v4_name("127.0.0.1", 40001)},  {3, v4_name("127.0.0.2", 40000)},
      {4, v6_name("::1", 40000)},        {5, v6_name("::127.0.0.1", 40000)},
      {6, v6_name("fe80::1", 40000, 2)}, {7, v6_name("fe80::1", 40000, 3)},
      {8, v6_name("fe80::1", 40000)},
  };
  EXPECT_EQ(endpoint_of(senders[0].sender), Endpoint::ipv4(INADDR_LOOPBACK, 40000));
  const server::EndpointHash hash;
  for (const Named& a : senders) {
    for (const Named& b : senders) {
      const Endpoint x = endpoint_of(a.sender);
      const Endpoint y = endpoint_of(b.sender);
      SCOPED_TRACE(x.text() + " and " + y.text());
      EXPECT_EQ(x == y, a.client == b.client);
      if (a.client == b.client) {
        EXPECT_EQ(hash(x), hash(y));
      }
    }
  }
}

// What cannot be held is refused, not misread: a link-local address whose
// third or fourth group is set (where the interface is kept), a socket
// address cut short, another family.
TEST(ClientAddress, WhatCannotBeHeldIsRefused) {
  struct Case {
    const char* name;
    SocketName sender;
    socklen_t size;
  };
  SocketName unix_name{};
  unix_name.v4.sin_family = AF_UNIX;
  const Case cases[] = {
      {"link-local outside fe80::/64", v6_name("fe80:0:0:1::1", 40000, 2), sizeof(sockaddr_in6)},
      {"IPv6 cut short", v6_name("::1", 40000), sizeof(sockaddr_in6) - 1},
      {"IPv4 cut short", v4_name("127.0.0.1", 40000), sizeof(sockaddr_in) - 1},
      {"another family", unix_name, sizeof unix_name},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint e = Endpoint::ipv4(1, 1);
    EXPECT_FALSE(Endpoint::from_socket(c.sender, c.size, e));
    EXPECT_EQ(e, Endpoint::ipv4(1, 1)) << "left as it was";
  }
}

// The limits on one client's share (logins and registrations per address)
// count an IPv6 client by its /64, which one host holds whole, and an IPv4
// client by its address: two senders share a bucket of one exactly when
// they are one client there. Each pair sends two logins (or registrations),
// the second from the second sender; only the first gets through when they
// share.
class AddressShares : public DirectServer {};

TEST_F(AddressShares, LimitsPerAddressCountAnIpv6ClientByItsSlash64) {
  struct Case {
    const char* name;
    SocketName first;
    SocketName second;
    bool shared;
  };
  const Case cases[] = {
      {"the same /64", v6_name("2001:db8:0:1::1", 40001),
       v6_name("2001:db8:0:1:ffff:ffff:ffff:fffe", 40001), true},
      {"the same IPv6 address, another port", v6_name("2001:db8:0:1::1", 40001),
       v6_name("2001:db8:0:1::1", 40002), true},
      {"the next /64", v6_name("2001:db8:0:1::1", 40001), v6_name("2001:db8:0:2::1", 40001), false},
      {"IPv4 neighbours", v4_name("127.0.0.2", 40001), v4_name("127.0.0.3", 40001), false},
      {"one IPv4 address through both kinds of socket", v4_name("127.0.0.2", 40001),
       v6_name("::ffff:127.0.0.2", 40002), true},
      {"an IPv4 address and an IPv6 one in ::/64", v4_name("127.0.0.2", 40001),
       v6_name("::2", 40001), false},
      {"link-local on two interfaces", v6_name("fe80::1", 40001, 2), v6_name("fe80::1", 40001, 3),
       false},
  };
  const Clock::time_point t0 = Clock::now();
  const auto login = [&](const SocketName& from, server::Uin uin, const std::string& password) {
    const Bytes datagram =
        client_packet(client_cmd::login, 1, uin, login_body(4000, password, 0, 2));
    instance->handle_datagram(endpoint_of(from), datagram.data(), datagram.size(), t0);
  };
  const auto register_from = [&](const SocketName& from) {
    // Version, command, sequence, a fixed 2, the password's length, the
    // password.
    const Bytes datagram =
        Fields().le16(2).le16(client_cmd::register_user).le16(1).le16(2).le16(4).raw("pass");
    instance->handle_datagram(endpoint_of(from), datagram.data(), datagram.size(), t0);
  };
  const auto accounts = [&] {
    int n = 0;
    for (server::Uin uin = bob + 1; uin < bob + 100; ++uin) n += store->find_account(uin) ? 1 : 0;
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t expected = c.shared ? 1 : 2;

    // A login with the right password leaves its reply in flight: one
    // packet held for each login that got through.
    make_server([](server::ServeOptions& o) {
      o.logins_per_address = {1.0 / 3600, 1};
      o.logins_per_uin = {};
      o.login_cache = std::chrono::seconds(0);
    });
    login(c.first, alice, "alice-pass");
    ASSERT_EQ(instance->packets_held(), 1u);
    login(c.second, bob, "bob-pass");
    EXPECT_EQ(instance->packets_held(), expected) << "logins";

    make_server([](server::ServeOptions& o) {
      o.allow_registration = true;
      o.registrations_per_address = {1.0 / 3600, 1};
      o.registrations_in_all = {};
    });
    const int before = accounts();
    register_from(c.first);
    ASSERT_EQ(accounts(), before + 1);
    register_from(c.second);
    EXPECT_EQ(accounts(), before + static_cast<int>(expected)) << "registrations";
  }
}

// The real server on an IPv6 address, with clients on real sockets.
class OverIpv6 : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without IPv6 on loopback there is nothing to try.
    if (!ipv6_loopback_usable()) GTEST_SKIP() << "no IPv6 on loopback";
  }

  // The IPv4 address a server packet's body tells, at offset within the
  // body, first octet first.
  static std::uint32_t told_address(const Bytes& packet, std::size_t offset) {
    return ByteReader(packet.data(), packet.size()).u32_be_at(kServerHeaderSize + offset);
  }

  // Waits for the server's acknowledgement of the client's packet number.
  static bool acknowledged(RawClient& client, std::uint16_t sequence) {
    for (auto ack = client.wait_for(server_cmd::ack); ack; ack = client.wait_for(server_cmd::ack)) {
      if (sequence_of(*ack) == sequence) return true;
    }
    return false;
  }
};

// On ::1 both clients come over IPv6; on :: the second comes over IPv4 and
// is answered as the IPv4 client it is. Each logs in (told 0.0.0.0 over
// IPv6, its own address over IPv4), bob hears alice come online at
// 0.0.0.0, and each gets the other's message; the first line printed names
// the address in brackets, and the log names each client's address as the
// server saw it.
TEST_F(OverIpv6, ClientsOfEitherFamilyLogInAndExchangeMessages) {
  struct Case {
    const char* address;
    int bob_family;
    std::uint32_t bob_told;  // the login reply's address for bob
    const char* bob_host;    // how the log names bob's address
  };
  const Case cases[] = {
      {"::1", AF_INET6, 0, "[::1]"},
      {"::", AF_INET, INADDR_LOOPBACK, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    ServerProcess server;
    const std::uint32_t alice = server.add_account("alice-pass");
    const std::uint32_t bob = server.add_account("bob-pass");
    server.start({"--address", c.address});
    EXPECT_NE(server.output().find(std::string("listening on [") + c.address +
                                   "]:" + std::to_string(server.port()) + "\n"),
              std::string::npos)
        << server.output();

    RawClient a(server.port(), alice, AF_INET6);
    ASSERT_TRUE(a.login("alice-pass"));
    EXPECT_EQ(told_address(a.received_with(server_cmd::login_reply).at(0), 4), 0u)
        << "an IPv6 client is told 0.0.0.0";
    RawClient b(server.port(), bob, c.bob_family);
    ASSERT_TRUE(b.login("bob-pass"));
    EXPECT_EQ(told_address(b.received_with(server_cmd::login_reply).at(0), 4), c.bob_told);

    EXPECT_TRUE(server.wait_for_output(
        std::to_string(alice) + " logged in from [::1]:" + std::to_string(a.local_port()) + "\n"));
    EXPECT_TRUE(server.wait_for_output(std::to_string(bob) + " logged in from " + c.bob_host + ":" +
                                       std::to_string(b.local_port()) + "\n"));

    // Bob lists alice: she is online, at an IPv4 address of 0.0.0.0.
    b.send(client_cmd::contact_list, Fields().u8(1).le32(alice));
    const auto online = b.wait_for(server_cmd::user_online);
    ASSERT_TRUE(online.has_value());
    ByteReader notice(online->data(), online->size());
    layout::read_server_header(notice);
    const layout::UserOnline seen = layout::read_user_online(notice);
    EXPECT_EQ(seen.uin, alice);
    EXPECT_EQ(seen.address, 0u);

    const std::uint16_t to_bob = a.send_text(bob, "over IPv6");
    EXPECT_TRUE(acknowledged(a, to_bob));
    const auto at_bob = b.wait_for(server_cmd::online_message);
    ASSERT_TRUE(at_bob.has_value());
    ByteReader in_bob(at_bob->data(), at_bob->size());
    layout::read_server_header(in_bob);
    const layout::OnlineMessage for_bob = layout::read_online_message(in_bob);
    EXPECT_EQ(for_bob.sender, alice);
    EXPECT_EQ(for_bob.text, "over IPv6");

    const std::uint16_t to_alice = b.send_text(alice, "and back");
    EXPECT_TRUE(acknowledged(b, to_alice));
    const auto at_alice = a.wait_for(server_cmd::online_message);
    ASSERT_TRUE(at_alice.has_value());
    ByteReader in_alice(at_alice->data(), at_alice->size());
    layout::read_server_header(in_alice);
    const layout::OnlineMessage for_alice = layout::read_online_message(in_alice);
    EXPECT_EQ(for_alice.sender, bob);
    EXPECT_EQ(for_alice.text, "and back");
  }
}

// An address that is neither IPv4 nor IPv6 stops the server with a message
// naming it, and exit status 1, as for an address that cannot be bound.
TEST(ServerAddress, OneThatIsNeitherIpv4NorIpv6IsNamed) {
  for (const char* address : {"127.0.0.256", "::1::", "[::1]", "localhost"}) {
    SCOPED_TRACE(address);
    TempHome home;
    ProgramOptions options;
    options.program = server_program();
    options.args = {"--state", home.path(), "--port", "0", "--address", address};
    options.environment = environment_with_home(home.path());
    ProgramRun run(std::move(options));
    const ProgramResult result = run.finish(20000);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              std::string("dovetel-server: not an IPv4 or IPv6 address: ") + address + "\n");
    EXPECT_EQ(result.out, "");
  }
}

}  // namespace
}  // namespace dovetel::test
