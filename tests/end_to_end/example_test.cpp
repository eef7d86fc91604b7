// The example applications of the library against dovetel-server:
// directory-client registers, publishes its nick, searches the directory and
// asks for a user's details, directly and through the real dante SOCKS5
// server; echo-bot runs two accounts on one poll loop that greet each other
// and echo what they receive, with and without datagrams lost on the way;
// many-sessions keeps fifty accounts online on one epoll loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "end_to_end_fixture.hpp"
#include "password_hash.hpp"
#include "store.hpp"
#include "support/dante_proxy.hpp"
#include "support/program_run.hpp"
#include "support/server_process.hpp"

namespace dovetel::test {
namespace {

// The line of the output that starts with prefix, or none.
std::optional<std::string> line_starting(const std::string& out, const std::string& prefix) {
  for (const std::string& line : lines_of(out)) {
    if (line.starts_with(prefix)) return line;
  }
  return std::nullopt;
}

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

// many-sessions against a server with kAccounts accounts, all with one
// password. Each run lasts as long as its --seconds and its logins.
class ManySessions : public ::testing::Test {
 protected:
  static constexpr int kAccounts = 50;
  static constexpr const char* kPassword = "many-Pw-123";

  void SetUp() override {
    // Written to the server's state directory before it starts, with the
    // password hashed once for all fifty rather than by fifty runs of
    // add-account.
    {
      server::Store store(server.state_dir());
      const std::string hash = server::hash_password(kPassword);
      for (int i = 0; i < kAccounts; ++i) {
        const std::uint32_t uin = store.add_account_with_hash({}, hash);
        if (i == 0) first = uin;
        // many-sessions takes consecutive UINs from the first on.
        ASSERT_EQ(uin, first + static_cast<std::uint32_t>(i));
      }
    }
    // All fifty log in from 127.0.0.1 within a second or two.
    server.start({"--logins-per-address", "0"});
    password_file = home.write_file("password", std::string(kPassword) + "\n");
  }

  ProgramResult run(std::vector<std::string> args) {
    ProgramOptions o;
    o.program = MANY_SESSIONS_PATH;
    o.args = {"--server",        "127.0.0.1:" + std::to_string(server.port()),
              "--first-uin",     std::to_string(first),
              "--password-file", password_file};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.environment = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};
    ProgramRun program(std::move(o));
    // At log level 2 the server writes a line for every packet, more than a
    // pipe holds for fifty sessions: its output is read while the program
    // runs, so that the server never stops to wait for the test. Logins
    // take a few seconds, the runs below at most 2 s more.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (program.running() && std::chrono::steady_clock::now() < deadline) {
      // Wakes for the server's output; the bound only lets the loop see the
      // program's exit when the server is quiet.
      server.await_output(20);
    }
    return program.finish(1000);
  }

  // The accounts whose UIN the server's output holds fewer than `times`
  // times between before and after, as a list; empty when none.
  std::string accounts_without(const std::string& before, const std::string& after,
                               std::size_t times) {
    std::string missing;
    for (int i = 0; i < kAccounts; ++i) {
      const std::string uin = std::to_string(first + static_cast<std::uint32_t>(i));
      if (occurrences(server.output(), before + uin + after) < times) missing += uin + " ";
    }
    return missing;
  }

  ServerProcess server;
  TempHome home;
  std::string password_file;
  std::uint32_t first = 0;
};

TEST_F(ManySessions, LogInStayOnlineWithKeepAlivesAndLogOut) {
  struct Case {
    const char* what;
    int sessions;  // beyond kAccounts the UINs have no account
    int seconds;
    int status;
  };
  const std::vector<Case> cases = {
      {"all fifty, two seconds online", kAccounts, 2, 0},
      {"two more than there are accounts", kAccounts + 2, 0, 1},
  };
  std::size_t logouts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ProgramResult result = run({"--sessions", std::to_string(c.sessions), "--seconds",
                                      std::to_string(c.seconds), "--keep-alive", "1"});
    ASSERT_FALSE(result.timed_out) << result.out << result.err;
    EXPECT_EQ(result.status, c.status) << result.out << result.err;
    const std::string n = std::to_string(c.sessions);
    const std::string failed = std::to_string(c.sessions - kAccounts);
    for (const std::string& line :
         {"sessions: " + n + ", logged in 50 of " + n + " in ",
          "online: 50 of " + n + " for " + std::to_string(c.seconds) + " s, 0 dropped\n",
          "logged out: 50 of " + n + "\n"}) {
      EXPECT_NE(result.out.find(line), std::string::npos) << line << "\n" << result.out;
    }
    EXPECT_NE(result.out.find(", " + failed + " failed\n"), std::string::npos) << result.out;
    if (c.seconds > 0) {
      // Every session sends a keep-alive each second: at least one round
      // in two seconds online, whatever the loop's delays.
      const std::optional<std::string> line = line_starting(result.out, "keep-alives: ");
      ASSERT_TRUE(line) << result.out;
      EXPECT_GE(std::stoul(line->substr(std::string("keep-alives: ").size())), 50u) << *line;
    }
    // The accounts that do not exist are named as failed, as the server
    // ended them.
    for (int i = kAccounts; i < c.sessions; ++i) {
      const std::string uin = std::to_string(first + static_cast<std::uint32_t>(i));
      EXPECT_NE(result.err.find(uin + ": not online: the server ended the session\n"),
                std::string::npos)
          << result.err;
    }
    EXPECT_EQ(result.out.find(kPassword), std::string::npos) << result.out;
    EXPECT_EQ(result.err.find(kPassword), std::string::npos) << result.err;
    // The server saw each of the fifty log out, and send keep-alives.
    logouts += kAccounts;
    EXPECT_TRUE(server.wait_for_output(" logged out from ", 5000, logouts)) << server.output();
    if (c.seconds > 0) {
      EXPECT_EQ(accounts_without(" keep-alive from ", "\n", 1), "") << server.output();
    }
  }
  EXPECT_EQ(accounts_without(" ", " logged out from ", cases.size()), "") << server.output();
}

// A bad command line is refused before anything is sent, with a message
// that never shows the password.
TEST(ManySessionsOptions, RefusesBadCommandLines) {
  TempHome home;
  const std::string secret = "secret-Pw-99";
  const std::string good = home.write_file("password", secret + "\n");
  const std::string empty = home.write_file("empty", "\n");
  const std::string too_long = home.write_file("long", std::string(993, 'x') + secret + "\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<std::string> base = {"--server", "127.0.0.1:4000", "--first-uin", "100000"};
  const auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> all = base;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  const Case cases[] = {
      {{"--first-uin", "100000", "--password-file", good}, "are required"},
      {with({}), "are required"},
      {with({"--password-file", home.path() + "/missing"}), "cannot read"},
      {with({"--password-file", empty}), "empty line"},
      {with({"--password-file", too_long}), "longer than 992"},
      {with({"--password-file", good, "--sessions", "100001"}), "--sessions takes a number"},
      {with({"--password-file", good, "--sessions", "-1"}), "--sessions takes a number"},
      {with({"--password-file", good, "--keep-alive", "0"}), "--keep-alive takes a number"},
      {with({"--password-file", good, "--keep-alive", "111"}), "--keep-alive takes a number"},
      {with({"--password-file", good, "--seconds", "86401"}), "--seconds takes a number"},
      {with({"--password-file", good, "--seconds"}), "--seconds takes a value"},
      {with({"--password-file", good, "--speed", "1"}), "unknown option --speed"},
      {{"--server", "127.0.0.1", "--first-uin", "1", "--password-file", good}, "HOST:PORT"},
      {{"--server", "127.0.0.1:0", "--first-uin", "1", "--password-file", good},
       "the port of --server"},
      {{"--server", "::1:4000", "--first-uin", "1", "--password-file", good}, "in brackets"},
      {{"--server", "127.0.0.1:4000", "--first-uin", "4294967295", "--password-file", good,
        "--sessions", "2"},
       "runs past the last UIN"},
  };
  for (const Case& c : cases) {
    std::string command;
    for (const std::string& a : c.args) command += " " + a;
    SCOPED_TRACE(command);
    ProgramOptions o;
    o.program = MANY_SESSIONS_PATH;
    o.args = c.args;
    o.environment = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};
    ProgramRun program(std::move(o));
    const ProgramResult result = program.finish(10000);
    EXPECT_EQ(result.status, 2) << result.out << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.find(secret), std::string::npos) << result.err;
  }
}

}  // namespace
}  // namespace dovetel::test
