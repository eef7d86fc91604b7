// The example application of the library against dovetel-server: it
// registers, publishes its nick, searches the directory and asks for a
// user's details, directly and through the real dante SOCKS5 server.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/dante_proxy.hpp"
#include "support/program_run.hpp"
#include "support/server_process.hpp"

namespace dovetel::test {
namespace {

class Example : public ::testing::Test {
 protected:
  void SetUp() override {
    alice = server.add_account(
        "alice-pw", {"--nick", "alice", "--first", "Alice", "--email", "alice@example.org"});
    server.start({"--allow-registration"});
  }

  ProgramResult run(std::vector<std::string> extra) {
    ProgramOptions o;
    o.program = DIRECTORY_CLIENT_PATH;
    o.args = {"--host",   "127.0.0.1", "--port", std::to_string(server.port()), "--nick", "carol",
              "--search", "alice",     "--info", std::to_string(alice)};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.environment = {{"PATH", "/usr/bin:/bin"}};
    o.input = "carol-pw\n";
    ProgramRun program(std::move(o));
    return program.finish(60000);
  }

  void expect_the_whole_session(const ProgramResult& result) {
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    const std::string a = std::to_string(alice);
    const std::vector<std::string> lines = {
        "registered as UIN ",
        "logged in as UIN ",
        "found " + a + " nick=alice first=Alice last= email=alice@example.org auth=0\n",
        std::string("search done\n"),
        "info " + a + " nick=alice first=Alice last= email=alice@example.org auth=0\n",
        "details " + a + " "};
    for (const std::string& line : lines) {
      EXPECT_NE(result.out.find(line), std::string::npos) << line << "\n" << result.out;
    }
    EXPECT_EQ(result.out.find("carol-pw"), std::string::npos);
    // The new account published its nick: the server has it.
    EXPECT_TRUE(server.wait_for_output("updated their details")) << server.output();
  }

  ServerProcess server;
  std::uint32_t alice = 0;
};

TEST_F(Example, RegistersSearchesAndAsksDirectly) { expect_the_whole_session(run({})); }

TEST_F(Example, DoesTheSameThroughASocks5Proxy) {
  if (const std::string why = DanteProxy::unavailable(); !why.empty()) GTEST_SKIP() << why;
  DanteProxy dante({});
  expect_the_whole_session(run({"--proxy", "127.0.0.1:" + std::to_string(dante.port())}));
  EXPECT_NE(dante.log().find("udpassociate"), std::string::npos) << dante.log();
}

}  // namespace
}  // namespace dovetel::test
