// A real dovetel-server child process with two accounts, alice and bob, and
// the library's session as a client of it.
#pragma once

#include <poll.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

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

  // Hands every datagram to process_incoming until done() holds; false if
  // it did not within max_ms.
  bool pump_until(const std::function<bool()>& done, int max_ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0 || !session.udp_open) return false;
      pollfd p{get_socket(), POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) return done();
      process_incoming();
    }
    return true;
  }

  // Hands every datagram already waiting to process_incoming, without
  // waiting for more.
  void handle_queued() {
    pollfd p{get_socket(), POLLIN, 0};
    while (session.udp_open && poll(&p, 1, 0) > 0) process_incoming();
  }

  // Sends a keep-alive from the library's session (again every 200 ms, in
  // case it is lost) and handles what comes until the server acknowledges
  // one. The server reads the session's datagrams in order and its own
  // reach a loopback socket as it sends them, so everything it sent the
  // session before it read the keep-alive has then been handled.
  bool sync(int max_ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    std::vector<std::string> acks;
    const auto acknowledged = [&] {
      for (const std::string& a : acks) {
        if (has_event(a)) return true;
      }
      return false;
    };
    while (std::chrono::steady_clock::now() < deadline) {
      acks.push_back("server_ack " + std::to_string(session.sequence));
      send_keep_alive();
      if (pump_until(acknowledged, 200)) return true;
    }
    return false;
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
