// Two users of a real dovetel-server, each with an account and a home of
// its own, running the real dovetel program.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/program_run.hpp"
#include "support/server_process.hpp"

namespace dovetel::test {

inline constexpr int kFailure = 255;

// One user of the server: an account and a home with a private .dovetelrc.
struct User {
  std::uint32_t uin = 0;
  std::string password;
  TempHome home;

  void point_at(std::uint16_t port) {
    home.write_config("uid=" + std::to_string(uin) + "\npassword=" + password +
                      "\nicqhost=127.0.0.1\nicqport=" + std::to_string(port) + "\n");
  }
  std::string messages(const std::string& text) { return home.write_file("messages", text); }

  // Starts dovetel as this user.
  ProgramOptions options(const std::vector<std::string>& args) {
    ProgramOptions o;
    o.args = args;
    o.environment = environment_with_home(home.path());
    return o;
  }
  ProgramResult send(const std::vector<std::string>& args) {
    ProgramRun run(options(args));
    return run.finish();
  }
};

inline std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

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
  // What bob's dovetel prints for one message from alice at log level 4.
  std::string received_from_alice(const std::string& text) const {
    return "4 Instant message from " + std::to_string(alice.uin) + ":\n" + text + "\n";
  }

  ServerProcess server;
  User alice;
  User bob;
};

}  // namespace dovetel::test
