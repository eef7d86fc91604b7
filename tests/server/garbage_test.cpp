// Mangled client packets handed straight to the server's receiving path:
// whatever the bytes, it neither crashes nor reads outside them (the
// sanitizer build checks the second), and afterwards it still serves.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>

#include "dovetel/protocol.hpp"
#include "event_log.hpp"
#include "server.hpp"
#include "store.hpp"
#include "support/raw_client.hpp"
#include "support/temp_dir.hpp"

namespace dovetel::test {
namespace {

using server::Clock;

TEST(Garbage, MangledPacketsOfEveryCommandLeaveTheServerServing) {
  const TempDir state("dovetel-garbage");
  const std::string& dir = state.path();
  {
    server::Store store(dir);
    const server::Uin alice = store.add_account({}, "alice-pass");
    const server::Uin bob = store.add_account({}, "bob-pass");
    server::ServeOptions options;
    options.state_dir = dir;
    options.port = 0;
    options.allow_registration = true;
    options.password_workers = 0;  // checked at once, in order
    // The garbage holds hundreds of logins; the limits are not what this
    // test is about.
    options.logins_per_address = {};
    options.logins_per_uin = {};
    server::EventLog log(0);
    server::Server instance(options, store, log);
    LoopbackPeer a;
    LoopbackPeer b;
    const server::Endpoint at_a = server::Endpoint::ipv4(INADDR_LOOPBACK, a.port());
    const server::Endpoint at_b = server::Endpoint::ipv4(INADDR_LOOPBACK, b.port());
    auto deliver = [&](const server::Endpoint& from, const Bytes& d) {
      instance.handle_datagram(from, d.data(), d.size(), Clock::now());
    };
    deliver(at_a,
            client_packet(client_cmd::login, 1, alice, login_body(a.port(), "alice-pass", 0, 2)));

    // One well-formed packet of each command, as a logged-in client sends it.
    const std::vector<Bytes> seeds = {
        login_body(a.port(), "alice-pass", 0, 2),
        text_message_body(bob, "hello"),
        Fields().u8(2).le32(bob).le32(alice),
        Fields().le16(7).le32(bob),
        Fields().le16(7).text("bob").text("").text("").text(""),
        Fields().le16(7).text("n").text("f").text("l").text("e").u8(1),
        Fields().le32(0x11),
        Fields().le16(2).le16(4).raw("pass").le32(0x72).le32(0),
    };
    const std::uint16_t commands[] = {
        client_cmd::login,         client_cmd::send_message,     client_cmd::contact_list,
        client_cmd::info_request,  client_cmd::search_user,      client_cmd::update_info,
        client_cmd::status_change, client_cmd::register_user,    client_cmd::ext_info_request,
        client_cmd::search_uin,    client_cmd::ack_old_messages, client_cmd::logout,
        client_cmd::ack,           client_cmd::visible_list};
    std::mt19937 random(2026);
    std::uint16_t sequence = 10;
    for (int i = 0; i < 4000; ++i) {
      const std::uint16_t command = commands[random() % std::size(commands)];
      Bytes body = seeds[random() % seeds.size()];
      // Cut, flip bytes, or grow.
      switch (random() % 4) {
        case 0:
          body.resize(random() % (body.size() + 1));
          break;
        case 1:
          for (int flips = 0; flips < 3 && !body.empty(); ++flips) {
            body[random() % body.size()] = static_cast<std::uint8_t>(random());
          }
          break;
        case 2:
          body.resize(body.size() + random() % 1100, static_cast<std::uint8_t>(random()));
          break;
        default:
          break;
      }
      Bytes packet = client_packet(command, sequence++, random() % 8 == 0 ? bob : alice, body);
      if (random() % 16 == 0) packet.resize(random() % 10);
      deliver(random() % 2 == 0 ? at_a : at_b, packet);
      if (i % 500 == 0) instance.on_timer(Clock::now());
    }

    // Still serving: bob logs in and a message from alice reaches him.
    while (!a.queued().empty() || !b.queued().empty()) {
    }
    deliver(at_a, client_packet(client_cmd::login, 60000, alice,
                                login_body(a.port(), "alice-pass", 0, 60001)));
    deliver(at_b, client_packet(client_cmd::login, 60000, bob,
                                login_body(b.port(), "bob-pass", 0, 60001)));
    // Bob acknowledges what he gets, as a client does: his login reply
    // first, which shows that his address is his, then the stored messages
    // the garbage left, until the message arrives.
    bool delivered = false;
    bool sent = false;
    for (bool more = true; more && !delivered;) {
      more = false;
      for (const Bytes& d : b.queued()) {
        const std::uint16_t command = command_of(d);
        delivered |= command == server_cmd::online_message;
        if (command != server_cmd::ack && command != server_cmd::force_disconnect) {
          deliver(at_b, client_packet(client_cmd::ack, sequence_of(d), bob));
          more = true;
        }
        if (command == server_cmd::login_reply) {
          deliver(at_a, client_packet(client_cmd::send_message, 60002, alice,
                                      text_message_body(bob, "still here")));
          sent = true;
        }
      }
    }
    EXPECT_TRUE(sent);
    EXPECT_TRUE(delivered);
  }
}

}  // namespace
}  // namespace dovetel::test
