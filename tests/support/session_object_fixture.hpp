// A session object on a clock the test moves by hand, connected to a
// loopback peer that plays the server: deliver() sends server datagrams and
// lets process() handle them, sent() lists what the client sent, fire()
// moves the clock to the session's next deadline and calls on_timer().
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "dovetel/session.hpp"
#include "hook_recorder.hpp"
#include "incoming_fixture.hpp"
#include "loopback_peer.hpp"
#include "session_fixture.hpp"

namespace dovetel::test {

// The time a test moves by hand; it starts far from zero so that no
// deadline computed from it underflows.
struct ManualClock {
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  TimeSource source() {
    return [this] { return now; };
  }
};

inline bool readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1;
}

class SessionObjectTest : public ::testing::Test {
 protected:
  static constexpr Uin kOwnUin = 123456789;

  void SetUp() override {
    client.set_credentials(kOwnUin, "secret");
    client.set_log_level(4);
    client.hooks().on_log = [this](std::time_t, std::uint8_t level, const char* text) {
      logs.push_back({level, text});
    };
    recorder.install(client.hooks());
    ASSERT_FALSE(client.connect("127.0.0.1", peer.port()));
    // The peer learns the client's address from a first datagram.
    const std::uint8_t hello = 0;
    ASSERT_EQ(::send(client.fd(), &hello, 1, 0), 1);
    ASSERT_TRUE(peer.receive());
  }

  // Sends each datagram to the client, waits (at most 2 s) until its socket
  // is readable and calls process() once.
  ConnectionStatus deliver(const std::vector<Bytes>& datagrams) {
    for (const Bytes& d : datagrams) peer.send(d);
    if (!readable(client.fd(), 2000)) ADD_FAILURE() << "nothing reached the client";
    return client.process();
  }
  ConnectionStatus deliver(const Bytes& datagram) { return deliver(std::vector<Bytes>{datagram}); }

  // "command/sequence" of every datagram the client sent since the last call.
  std::vector<std::string> sent(int quiet_ms = 50) {
    std::vector<std::string> out;
    for (const Bytes& d : peer.receive_all(quiet_ms)) out.push_back(summary(d));
    return out;
  }

  // The same for what the client sent and is already queued at the peer:
  // no waiting for anything more.
  std::vector<std::string> queued() {
    std::vector<std::string> out;
    for (const Bytes& d : peer.queued()) out.push_back(summary(d));
    return out;
  }

  // Moves the clock to the next deadline and lets the timer act.
  ConnectionStatus fire() {
    clock.now = client.next_deadline();
    return client.on_timer();
  }

  // The server's acknowledgement of a client packet, as often as it comes.
  static std::vector<Bytes> server_acks(std::uint16_t sequence, int copies = 1) {
    return std::vector<Bytes>(static_cast<std::size_t>(copies), ServerPacket(10, sequence));
  }

  ManualClock clock;
  LoopbackPeer peer;
  Session client{clock.source()};
  HookRecorder recorder;
  std::vector<std::string>& events = recorder.events;
  std::vector<LogLine> logs;
};

}  // namespace dovetel::test
