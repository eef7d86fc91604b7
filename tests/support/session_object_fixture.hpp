// A session object on a clock the test moves by hand, connected over an
// in-memory link to the test, which plays the server: deliver() hands the
// session server datagrams and lets process() handle them, sent() lists
// what the session sent and is queued on the link, fire() moves the clock
// to the session's next deadline and calls on_timer(). Nothing touches the
// network and nothing waits.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <string>
#include <vector>

#include "dovetel/session.hpp"
#include "hook_recorder.hpp"
#include "incoming_fixture.hpp"
#include "manual_clock.hpp"
#include "memory_link.hpp"
#include "session_fixture.hpp"

namespace dovetel::test {

// Whether fd is readable within timeout_ms (0: now).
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
    ASSERT_FALSE(client.connect(link.client_end()));
  }

  // Hands each datagram to the session and calls process() once.
  ConnectionStatus deliver(const std::vector<Bytes>& datagrams) {
    for (const Bytes& d : datagrams) link.send(d);
    return client.process();
  }
  ConnectionStatus deliver(const Bytes& datagram) { return deliver(std::vector<Bytes>{datagram}); }

  // "command/sequence" of every datagram the session sent since the last
  // call: what is queued on the link.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const Bytes& d : link.take_sent()) out.push_back(summary(d));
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
  // Declared before the session, which holds the link's end: the link
  // outlives it.
  MemoryLink link;
  Session client{clock.source()};
  HookRecorder recorder;
  std::vector<std::string>& events = recorder.events;
  std::vector<LogLine> logs;
};

}  // namespace dovetel::test
