// Two users of a real dovetel-server, each with an account and a home of
// its own, running the real dovetel program.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/program_run.hpp"
#include "support/server_process.hpp"
#include "support/text_search.hpp"

namespace dovetel::test {

inline constexpr int kFailure = 255;

// A quiet period (-w) for runs whose drains are not what the test is
// about: a third of a second rather than the default five, long enough for
// the server's answers to the program's own datagrams, which come at once.
// What a test asserts on never depends on the drain's length: the server's
// log is awaited for what it did.
inline constexpr char kBriefQuietPeriod[] = "0.3";

// One user of the server: an account and a home with a private .dovetelrc.
struct User {
  std::uint32_t uin = 0;
  std::string password;
  TempHome home;
  // Given to each run with -w when set; empty: no -w is added, so the runs
  // drain as the settings say (five seconds by default).
  std::string quiet_period;

  void point_at(std::uint16_t port) {
    home.write_config("uid=" + std::to_string(uin) + "\npassword=" + password +
                      "\nicqhost=127.0.0.1\nicqport=" + std::to_string(port) + "\n");
  }
  std::string messages(const std::string& text) { return home.write_file("messages", text); }

  // The arguments of a run: `-w quiet_period`, then args.
  std::vector<std::string> arguments(const std::vector<std::string>& args) const {
    std::vector<std::string> all;
    if (!quiet_period.empty()) all = {"-w", quiet_period};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  // Starts dovetel as this user.
  ProgramOptions options(const std::vector<std::string>& args) {
    ProgramOptions o;
    o.args = arguments(args);
    o.environment = environment_with_home(home.path());
    return o;
  }
  ProgramResult send(const std::vector<std::string>& args) {
    ProgramRun run(options(args));
    return run.finish();
  }
};

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    alice.password = "alice-pw";
    bob.password = "bob-pw";
    alice.uin = server.add_account(alice.password, {"--nick", "alice"});
    bob.uin = server.add_account(bob.password, {"--nick", "bob"});
  }
  void start(const std::vector<std::string>& options = {}) {
    server.start(options);
    alice.point_at(server.port());
    bob.point_at(server.port());
  }
  // Both users' runs drain for kBriefQuietPeriod.
  void drain_briefly() { alice.quiet_period = bob.quiet_period = kBriefQuietPeriod; }
  // What bob's dovetel prints for one message from alice at log level 4.
  std::string received_from_alice(const std::string& text) const {
    return "4 Instant message from " + std::to_string(alice.uin) + ":\n" + text + "\n";
  }

  ServerProcess server;
  User alice;
  User bob;
};

}  // namespace dovetel::test
