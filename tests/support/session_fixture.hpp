// Puts the one global session back to its start values around each test and
// records the log lines the library produces.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dovetel/client.hpp"
#include "dovetel/session.hpp"
#include "loopback_peer.hpp"

namespace dovetel::test {

struct LogLine {
  std::uint8_t level;
  std::string text;
  bool operator==(const LogLine&) const = default;
};

inline void PrintTo(const LogLine& line, std::ostream* os) {
  *os << "{" << int{line.level} << ", \"" << line.text << "\"}";
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }

  static void reset() {
    disconnect_server();
    session = ClientSession{};
    // What the default session keeps besides the record: its settings as
    // the global API starts with them.
    Session& s = default_session();
    s.set_acknowledged_sending(false);
    s.set_clock(nullptr);
    s.set_keep_alive_interval(Clock::duration::zero());
    s.set_keep_stored_messages(false);
    s.set_socket_watcher(nullptr);
  }

  // Installs an on_log hook that records every line, and sets log_level.
  void capture_logs(std::uint8_t level) {
    session.log_level = level;
    session.hooks.on_log = [this](std::time_t, std::uint8_t lvl, const char* text) {
      logs.push_back({lvl, text});
    };
  }

  std::vector<LogLine> logs;
};

// A session connected to a loopback peer.
class ConnectedTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    ASSERT_GE(connect_server("127.0.0.1", peer.port()), 0);
  }

  LoopbackPeer peer;
};

}  // namespace dovetel::test
