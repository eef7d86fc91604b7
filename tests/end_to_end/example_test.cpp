// The example applications of the library against dovetel-server:
// directory-client registers, publishes its nick, searches the directory and
// asks for a user's details, directly and through the real dante SOCKS5
// server; echo-bot runs two accounts on one poll loop that greet each other
// and echo what they receive, with and without datagrams lost on the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// Two accounts, the bot that runs both, and what to look for in its output
// and in the server's log.
class EchoBot : public ::testing::Test {
 protected:
  void SetUp() override {
    first = server.add_account(kFirstPassword, {"--nick", "first"});
    second = server.add_account(kSecondPassword, {"--nick", "second"});
  }

  ProgramResult run(const std::string& input) {
    ProgramOptions o;
    o.program = ECHO_BOT_PATH;
    o.args = {"--host", "127.0.0.1",           "--port", std::to_string(server.port()),
              "--uin",  std::to_string(first), "--uin",  std::to_string(second)};
    o.environment = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};
    o.input = input;
    ProgramRun program(std::move(o));
    // The bot gives up by itself after 20 s.
    return program.finish(40000);
  }

  // The line of the output that starts with prefix, or none.
  static std::optional<std::string> line_starting(const std::string& out,
                                                  const std::string& prefix) {
    for (const std::string& line : lines_of(out)) {
      if (line.starts_with(prefix)) return line;
    }
    return std::nullopt;
  }

  // The number that ends the line starting with prefix ("..., seq N").
  static std::optional<unsigned> number_after(const std::string& out, const std::string& prefix) {
    const std::optional<std::string> line = line_starting(out, prefix);
    if (!line || line->size() == prefix.size()) return std::nullopt;
    const std::string rest = line->substr(prefix.size());
    if (!std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    return static_cast<unsigned>(std::stoul(rest));
  }

  // Where a line starting with prefix is in the output; npos when absent.
  static std::size_t position(const std::string& out, const std::string& prefix) {
    if (out.starts_with(prefix)) return 0;
    const std::size_t at = out.find("\n" + prefix);
    return at == std::string::npos ? at : at + 1;
  }

  // The bot's lines for one account: its login, greeting, the peer's
  // greeting received and echoed, the peer's echo of its own greeting, each
  // packet acknowledged. Returns the number of sends the login took.
  int expect_account(const std::string& out, std::uint32_t self, std::uint32_t peer) {
    const std::string me = std::to_string(self) + ": ";
    const std::string other = std::to_string(peer);
    const std::string greeting = "hello from " + std::to_string(self);
    const std::string peer_greeting = "hello from " + other;

    int login_sends = 0;
    const std::optional<unsigned> login = number_after(out, me + "login sent, seq ");
    EXPECT_TRUE(login) << me << "login\n" << out;
    if (login) {
      const std::optional<std::string> ack =
          line_starting(out, me + "seq " + std::to_string(*login) + " acknowledged after ");
      EXPECT_TRUE(ack) << me << "login not acknowledged\n" << out;
      if (ack) login_sends = std::stoi(ack->substr(ack->rfind("after ") + 6));
    }
    EXPECT_NE(position(out, me + "logged in\n"), std::string::npos) << out;

    // Its greeting went out and the server acknowledged it.
    const std::optional<unsigned> sent =
        number_after(out, me + "sent \"" + greeting + "\" to " + other + ", seq ");
    EXPECT_TRUE(sent) << me << "greeting\n" << out;
    if (sent) {
      EXPECT_TRUE(line_starting(out, me + "seq " + std::to_string(*sent) + " acknowledged after "))
          << me << "greeting not acknowledged\n"
          << out;
    }

    // The peer's greeting arrived and was echoed, once, after it arrived.
    const std::string received = me + "received \"" + peer_greeting + "\" from " + other + "\n";
    const std::string echoed_prefix =
        me + "echoed \"echo: " + peer_greeting + "\" to " + other + ", seq ";
    EXPECT_NE(position(out, received), std::string::npos) << out;
    const std::optional<unsigned> echo = number_after(out, echoed_prefix);
    EXPECT_TRUE(echo) << me << "echo\n" << out;
    EXPECT_LT(position(out, received), position(out, echoed_prefix)) << out;
    if (echo) {
      EXPECT_NE(echo, sent) << "the echo and the greeting share a sequence number\n" << out;
      EXPECT_TRUE(line_starting(out, me + "seq " + std::to_string(*echo) + " acknowledged after "))
          << me << "echo not acknowledged\n"
          << out;
    }

    // The peer's echo of its own greeting came back.
    EXPECT_NE(position(out, me + "received \"echo: " + greeting + "\" from " + other + "\n"),
              std::string::npos)
        << out;
    return login_sends;
  }

  // Everything both accounts must show, on the bot's side and the server's.
  // Returns how many sends each account's login took.
  std::pair<int, int> expect_the_whole_exchange(const ProgramResult& result) {
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    const std::pair<int, int> login_sends = {expect_account(result.out, first, second),
                                             expect_account(result.out, second, first)};
    // Two echoes, no echo of an echo, nothing given up, and the end line.
    std::size_t echoes = 0;
    for (const std::string& line : lines_of(result.out)) {
      if (line.find(": echoed ") != std::string::npos) ++echoes;
    }
    EXPECT_EQ(echoes, 2u) << result.out;
    EXPECT_EQ(result.out.find("echo: echo:"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("given up"), std::string::npos) << result.out;
    EXPECT_TRUE(result.out.ends_with("done: both greetings and both echoes acknowledged\n"))
        << result.out;
    expect_no_password(result);

    // The server relayed all four messages while both were online.
    const std::string a = std::to_string(first);
    const std::string b = std::to_string(second);
    for (const std::string& line :
         {"message from " + a + " to " + b + " delivered online",
          "message from " + b + " to " + a + " delivered online",
          "text of type 1: hello from " + a + "\n", "text of type 1: hello from " + b + "\n",
          "text of type 1: echo: hello from " + a + "\n",
          "text of type 1: echo: hello from " + b + "\n"}) {
      EXPECT_TRUE(server.wait_for_output(line)) << line << "\n" << server.output();
    }
    // And saw both log out.
    EXPECT_TRUE(server.wait_for_output(a + " logged out")) << server.output();
    EXPECT_TRUE(server.wait_for_output(b + " logged out")) << server.output();
    EXPECT_EQ(server.output().find(" stored\n"), std::string::npos) << server.output();
    EXPECT_EQ(server.output().find("kept for later"), std::string::npos) << server.output();
    return login_sends;
  }

  void expect_no_password(const ProgramResult& result) {
    for (const char* password : {kFirstPassword, kSecondPassword}) {
      EXPECT_EQ(result.out.find(password), std::string::npos) << result.out;
      EXPECT_EQ(result.err.find(password), std::string::npos) << result.err;
    }
  }

  static constexpr const char* kFirstPassword = "first-Pw-4711";
  static constexpr const char* kSecondPassword = "second-Pw-0815";
  // Appended rather than joined with +, which draws a false bounds warning
  // from GCC 12 at -O2 in a member initializer.
  const std::string passwords =
      std::string(kFirstPassword).append("\n").append(kSecondPassword).append("\n");

  ServerProcess server;
  std::uint32_t first = 0;
  std::uint32_t second = 0;
};

TEST_F(EchoBot, GreetsEchoesAndEndsOnceEverythingIsAcknowledged) {
  server.start();
  expect_the_whole_exchange(run(passwords));
}

TEST_F(EchoBot, ResendsWhatTheServerLoses) {
  // The server loses 30% of what it receives. With this seed the first two
  // datagrams it receives are lost and the next two are not: those are the
  // two logins and then their second copies, whichever account is first, so
  // each login is acknowledged after exactly two sends. The seed never loses
  // more than two datagrams in a row among the next hundred, so the bot
  // finishes in about two seconds; which later packets go out twice depends
  // on how the two accounts' datagrams interleave (usually a greeting).
  server.start({"--drop-in", "0.3", "--seed", "188"});
  const ProgramResult result = run(passwords);
  const auto [first_login_sends, second_login_sends] = expect_the_whole_exchange(result);
  EXPECT_EQ(first_login_sends, 2) << result.out;
  EXPECT_EQ(second_login_sends, 2) << result.out;
  EXPECT_NE(server.output().find("fault injection: lost a datagram from"), std::string::npos)
      << server.output();
}

TEST_F(EchoBot, FailsWhenTheServerRefusesALogin) {
  server.start();
  const ProgramResult result =
      run(std::string(kFirstPassword) + "\n" + "not-the-second-password\n");
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_NE(result.out.find(std::to_string(second) + ": connection ended by the server\n"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(result.out.find("done:"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("not-the-second-password"), std::string::npos) << result.out;
  expect_no_password(result);
  EXPECT_TRUE(server.wait_for_output("login of " + std::to_string(second) + " from"))
      << server.output();
}

}  // namespace
}  // namespace dovetel::test
