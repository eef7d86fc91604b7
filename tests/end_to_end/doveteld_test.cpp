// doveteld with the real dovetel-server: two accounts messaging each other
// through one daemon, driven by a Python client on its UNIX socket; the
// same over standard input and output; a stop with sends in flight; and the
// server started again under the daemon.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "end_to_end_fixture.hpp"
#include "support/program_run.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace dovetel::test {
namespace {

// A Python client of the daemon's socket: sends each line of its standard
// input as a request, and prints every line the daemon sends (each parsed
// by the json module, and printed back in its compact form), until it has
// read `expected` lines that are answers (have an "id") and `notices`
// notifications whose method is `notice_method`.
std::string python_client(const std::string& socket, int expected, int notices,
                          const std::string& notice_method, const std::string& requests) {
  ProgramOptions o;
  o.program = "/usr/bin/python3";
  o.args = {"-c",
            "import json, socket, sys\n"
            "path, expected, notices, method = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), "
            "sys.argv[4]\n"
            "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
            "s.settimeout(30)\n"
            "s.connect(path)\n"
            "s.sendall(sys.stdin.buffer.read())\n"
            "f = s.makefile('r', encoding='utf-8')\n"
            "answers = seen = 0\n"
            "while answers < expected or seen < notices:\n"
            "    line = f.readline()\n"
            "    if not line:\n"
            "        break\n"
            "    value = json.loads(line)\n"
            "    print(json.dumps(value, sort_keys=True, separators=(',', ':')))\n"
            "    if isinstance(value, list) or 'id' in value:\n"
            "        answers += 1\n"
            "    elif value.get('method') == method:\n"
            "        seen += 1\n",
            socket, std::to_string(expected), std::to_string(notices), notice_method};
  o.environment = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C.UTF-8"}};
  o.input = requests;
  ProgramRun python(std::move(o));
  const ProgramResult r = python.finish(40000);
  return r.out + r.err;
}

class DaemonEndToEnd : public EndToEnd {
 protected:
  // An account file of the user's, private, with `extra` settings.
  std::string account_file(const User& user, const std::string& extra = "") {
    const std::string path = runtime.file(std::to_string(user.uin) + ".rc");
    std::ofstream(path) << "uid=" << user.uin << "\npassword=" << user.password
                        << "\nicqhost=127.0.0.1\nicqport=" << server.port() << "\n"
                        << extra;
    chmod(path.c_str(), 0600);
    return path;
  }
  ProgramOptions daemon_options(const std::vector<std::string>& args) {
    ProgramOptions o;
    o.program = DOVETELD_PATH;
    o.args = args;
    o.environment = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}, {"HOME", alice.home.path()},
                     {"XDG_RUNTIME_DIR", runtime.path()}};
    o.live = true;
    return o;
  }
  std::string socket_path() const { return runtime.path() + "/dovetel/socket"; }

  TempDir runtime{"doveteld-runtime"};
};

// Wait until the daemon logs both accounts in: its log goes to standard
// error, so the test asks for status over the socket instead.
bool both_online(const std::string& socket) {
  for (int i = 0; i < 50; ++i) {
    const std::string out =
        python_client(socket, 1, 0, "", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"status\"}\n");
    std::size_t online = 0;
    for (std::size_t at = out.find("\"state\":\"online\""); at != std::string::npos;
         at = out.find("\"state\":\"online\"", at + 1)) {
      ++online;
    }
    if (online == 2) return true;
  }
  return false;
}

TEST_F(DaemonEndToEnd, TwoAccountsMessageEachOtherThroughOneDaemonOverItsSocket) {
  start();
  ProgramRun daemon(daemon_options({"--account", account_file(alice), "--account", account_file(bob)}));
  ASSERT_TRUE(both_online(socket_path()));

  const std::string a = std::to_string(alice.uin), b = std::to_string(bob.uin);
  // Bob's account is subscribed on the same connection that sends from
  // alice's; the answer and the arrival both come back.
  const std::string out = python_client(
      socket_path(), 2, 1, "arrival",
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"subscribe\",\"params\":{\"account\":\"" + b +
          "\"}}\n"
          "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"send\",\"params\":{\"account\":\"" + a +
          "\",\"to\":" + b + ",\"text\":\"Привет from alice\",\"tag\":9}}\n");
  EXPECT_NE(out.find("{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":true}"), std::string::npos) << out;
  EXPECT_NE(out.find("\"status\":\"confirmed\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"tag\":9"), std::string::npos) << out;
  EXPECT_NE(out.find("\"method\":\"arrival\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"text\":\"\\u041f\\u0440\\u0438\\u0432\\u0435\\u0442 from alice\""), std::string::npos) << out;

  daemon.send_signal(SIGTERM);
  const ProgramResult r = daemon.finish(20000);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(server.wait_for_output(a + " logged out")) << server.output();
  EXPECT_TRUE(server.wait_for_output(b + " logged out")) << server.output();
}

// Over standard input and output: the answers owed keep the daemon until
// they are written, then the end of input ends it.
TEST_F(DaemonEndToEnd, StdioAnswersEverySendThenEndsWithItsInput) {
  start();
  ProgramRun daemon(daemon_options({"--stdio", "--account", account_file(alice)}));
  const std::string b = std::to_string(bob.uin);
  for (int i = 1; i <= 5; ++i) {
    daemon.write_input("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(i) +
                       ",\"method\":\"send\",\"params\":{\"to\":" + b + ",\"text\":\"m" +
                       std::to_string(i) + "\"}}\n");
  }
  daemon.close_input();
  const ProgramResult r = daemon.finish(30000);
  EXPECT_EQ(r.status, 0) << r.err;
  std::size_t confirmed = 0;
  for (const std::string& line : lines_of(r.out)) confirmed += line.find("\"confirmed\"") != std::string::npos;
  EXPECT_EQ(confirmed, 5u) << r.out;
}

// SIGTERM with many sends in flight: each is answered, confirmed or with
// the stopping error, and the daemon exits 0 after logging out.
TEST_F(DaemonEndToEnd, SigtermWithSendsInFlightAnswersEachOne) {
  start();
  ProgramRun daemon(daemon_options({"--stdio", "--account", account_file(alice)}));
  const std::string b = std::to_string(bob.uin);
  std::string requests;
  constexpr int kSends = 200;
  for (int i = 1; i <= kSends; ++i) {
    requests += "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(i) +
                ",\"method\":\"send\",\"params\":{\"to\":" + b + ",\"text\":\"n" +
                std::to_string(i) + "\"}}\n";
  }
  daemon.write_input(requests);
  // The first answer: the daemon has read the requests and is sending.
  ASSERT_TRUE(daemon.wait_for_out("\"id\":", 20000)) << daemon.out_so_far();
  daemon.send_signal(SIGTERM);
  const ProgramResult r = daemon.finish(30000);
  EXPECT_EQ(r.status, 0) << r.err;
  std::size_t answered = 0;
  for (std::size_t at = r.out.find("\"id\":"); at != std::string::npos; at = r.out.find("\"id\":", at + 1)) {
    ++answered;
  }
  EXPECT_EQ(answered, static_cast<std::size_t>(kSends)) << r.out.substr(0, 2000);
}

// The server killed and started again on its port: the account comes back
// by itself, and a send after that is confirmed.
TEST_F(DaemonEndToEnd, TheServerStartedAgainUnderTheDaemonIsReconnectedTo) {
  start();
  const std::uint16_t port = server.port();
  ProgramRun daemon(daemon_options({"--account", account_file(alice, "keep_alive=1\n"), "--account",
                                    account_file(bob, "keep_alive=1\n")}));
  ASSERT_TRUE(both_online(socket_path()));
  server.kill();
  server.start({"--port", std::to_string(port)});
  ASSERT_TRUE(server.wait_for_output(std::to_string(alice.uin) + " logged in", 20000))
      << server.output();
  ASSERT_TRUE(server.wait_for_output(std::to_string(bob.uin) + " logged in", 20000))
      << server.output();
  const std::string out = python_client(
      socket_path(), 1, 0, "",
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"send\",\"params\":{\"to\":" +
          std::to_string(bob.uin) + ",\"text\":\"after the restart\"}}\n");
  EXPECT_NE(out.find("\"status\":\"confirmed\""), std::string::npos) << out;
  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.finish(20000).status, 0);
}

}  // namespace
}  // namespace dovetel::test
