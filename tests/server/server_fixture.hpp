// A real dovetel-server child process with two accounts, alice and bob, and
// the library's session as a client of it.
#pragma once

#include <poll.h>

#include <chrono>
#include <functional>
#include <string>

#include "dovetel/client.hpp"
#include "support/hook_recorder.hpp"
#include "support/raw_client.hpp"
#include "support/server_process.hpp"
#include "support/session_fixture.hpp"

namespace dovetel::test {

class ServerTest : public SessionTest {
 protected:
  static constexpr const char* kAlicePassword = "alice-pass";
  static constexpr const char* kBobPassword = "bob-pass";

  void SetUp() override {
    SessionTest::SetUp();
    alice = server.add_account(
        kAlicePassword, {"--nick", "alice", "--first", "Alice", "--last", "Liddell", "--email",
                         "alice@example.org", "--auth", "1"});
    bob = server.add_account(kBobPassword,
                             {"--nick",        "bob",          "--first",       "Bob",
                              "--last",        "Builder",      "--email",       "bob@example.org",
                              "--ext-text1",   "Leeds",        "--ext-number1", "44",
                              "--ext-flag1",   "-1",           "--ext-text2",   "West",
                              "--ext-number2", "33",           "--ext-flag2",   "1",
                              "--ext-text3",   "555-0100",     "--ext-text4",   "bob.example.org",
                              "--ext-text5",   "builds things"});
    capture_logs(4);
    recorder.install();
  }

  void TearDown() override {
    const std::string& out = server.output();
    EXPECT_EQ(out.find(kAlicePassword), std::string::npos) << "a password reached the log";
    EXPECT_EQ(out.find(kBobPassword), std::string::npos) << "a password reached the log";
    SessionTest::TearDown();
  }

  // Hands every datagram to process_incoming until quiet_ms pass without
  // one, at most max_ms in all.
  void pump(int quiet_ms = 300, int max_ms = 5000) {
    pump_until([] { return false; }, max_ms, quiet_ms);
  }

  // The same until done() holds; false if it never did.
  bool pump_until(const std::function<bool()>& done, int max_ms = 5000, int quiet_ms = -1) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0 || !session.udp_open) return false;
      pollfd p{get_socket(), POLLIN, 0};
      const int wait =
          quiet_ms >= 0 ? static_cast<int>(std::min<long>(quiet_ms, left)) : static_cast<int>(left);
      if (poll(&p, 1, wait) <= 0) return done();
      process_incoming();
    }
    return true;
  }

  bool has_event(const std::string& event) const {
    for (const auto& e : recorder.events) {
      if (e == event) return true;
    }
    return false;
  }

  // Connects the library's session and logs in; true once the server's
  // login reply has been handled.
  bool library_login(Uin uin, const char* password) {
    init_session(uin, password);
    if (connect_server("127.0.0.1", server.port()) < 0) return false;
    login(kStatusOnline);
    return pump_until([this] { return has_event("logged_in"); });
  }

  ServerProcess server;
  HookRecorder recorder;
  Uin alice = 0;
  Uin bob = 0;
};

}  // namespace dovetel::test
