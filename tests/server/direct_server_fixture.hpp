// dovetel-server's receiving path driven directly: datagrams handed to
// handle_datagram from chosen client addresses (each a loopback peer that
// receives what the server sends it), at times the test sets. Two accounts,
// alice and bob, in a fresh state directory.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dovetel/protocol.hpp"
#include "dovetel/wire.hpp"
#include "event_log.hpp"
#include "server.hpp"
#include "store.hpp"
#include "support/raw_client.hpp"
#include "support/temp_dir.hpp"

namespace dovetel::test {

class DirectServer : public ::testing::Test {
 protected:
  void SetUp() override {
    store = std::make_unique<server::Store>(state_dir);
    alice = store->add_account({}, "alice-pass");
    bob = store->add_account({}, "bob-pass");
    make_server();
  }
  // Replaces the server by one made with these options, adjusted by the
  // test from those of the fixture: checks done at once, in order.
  void make_server(const std::function<void(server::ServeOptions&)>& adjust = {}) {
    instance.reset();
    server::ServeOptions options;
    options.state_dir = state_dir;
    options.port = 0;
    options.password_workers = 0;
    if (adjust) adjust(options);
    instance = std::make_unique<server::Server>(options, *store, log);
  }
  // Replaces the server by one that takes registrations through the
  // protocol.
  void allow_registration() {
    make_server([](server::ServeOptions& o) { o.allow_registration = true; });
  }

  void TearDown() override {
    instance.reset();
    store.reset();
  }

  // Hands the server a datagram from the client behind peer.
  void from(LoopbackPeer& peer, const Bytes& datagram, server::Clock::time_point at) {
    const server::Endpoint endpoint = server::Endpoint::ipv4(INADDR_LOOPBACK, peer.port());
    instance->handle_datagram(endpoint, datagram.data(), datagram.size(), at);
  }

  // What the client behind peer has received since the last call; each
  // sequenced packet is acknowledged at the given time, as a client would,
  // and what the acknowledgements release is taken too.
  std::vector<std::uint16_t> take(LoopbackPeer& peer, server::Uin uin,
                                  server::Clock::time_point at) {
    std::vector<std::uint16_t> out;
    for (bool acknowledged = true; acknowledged;) {
      acknowledged = false;
      for (const Bytes& d : peer.queued()) {
        const std::uint16_t command = command_of(d);
        out.push_back(command);
        if (command != server_cmd::ack && command != server_cmd::force_disconnect) {
          from(peer, client_packet(client_cmd::ack, sequence_of(d), uin), at);
          acknowledged = true;
        }
      }
    }
    return out;
  }

  // Logs uin in from peer with its password and takes the answers.
  void log_in(LoopbackPeer& peer, server::Uin uin, const std::string& password,
              server::Clock::time_point at) {
    from(peer, client_packet(client_cmd::login, 1, uin, login_body(peer.port(), password, 0, 2)),
         at);
    take(peer, uin, at);
  }

  TempDir state{"dovetel-direct"};
  const std::string state_dir = state.path();
  server::EventLog log{0};
  std::unique_ptr<server::Store> store;
  std::unique_ptr<server::Server> instance;
  server::Uin alice = 0;
  server::Uin bob = 0;
};

}  // namespace dovetel::test
