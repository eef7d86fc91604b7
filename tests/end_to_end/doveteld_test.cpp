// doveteld with the real dovetel-server: two accounts messaging each other
// through one daemon, driven by a Python client on its UNIX socket; the
// same over standard input and output; a stop with sends in flight; the
// server started again under the daemon; arrivals left on the server once
// their subscriber has gone; bad and oversized request lines on the socket;
// and subscribers that never read.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client_connection.hpp"
#include "end_to_end_fixture.hpp"
#include "rpc_request.hpp"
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

// One request line: the JSON-RPC 2.0 frame around the method and its
// parameters; the text as it is, UTF-8.
std::string request_line(const nlohmann::json& id, const std::string& method,
                         const nlohmann::json& params = nullptr) {
  nlohmann::json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) request["params"] = params;
  return request.dump() + "\n";
}

std::string send_line(int id, const std::string& account, std::uint32_t to,
                      const std::string& text) {
  return request_line(id, "send", {{"account", account}, {"to", to}, {"text", text}});
}

// Bob's account is kept with no inbox=. A subscriber takes one arrival and
// goes; what comes after it has nobody to keep it, so the daemon declines
// it and the server keeps it. When bob's session ends the server still
// holds each of those, and bob's own dovetel, once the daemon has stopped,
// gets each of them once as a stored message, and not the one the
// subscriber took.
TEST_F(DaemonEndToEnd, ArrivalsAfterTheirSubscriberWentStayOnTheServer) {
  drain_briefly();
  start();
  const std::string a = std::to_string(alice.uin), b = std::to_string(bob.uin);
  {
    ProgramRun daemon(
        daemon_options({"--account", account_file(alice), "--account", account_file(bob)}));
    ASSERT_TRUE(both_online(socket_path()));
    const std::string taken = python_client(
        socket_path(), 2, 1, "arrival",
        request_line(1, "subscribe", {{"account", b}}) +
            send_line(2, a, bob.uin, "taken by the subscriber"));
    ASSERT_NE(taken.find("\"text\":\"taken by the subscriber\""), std::string::npos) << taken;
    // The subscriber's process has ended, and its connection with it,
    // before the next client connects: the daemon reads that end no later
    // than it accepts the next client, so before it reads the sends.
    std::string sends;
    for (int i = 1; i <= 3; ++i) sends += send_line(i, a, bob.uin, "left " + std::to_string(i));
    const std::string sent = python_client(socket_path(), 3, 0, "", sends);
    ASSERT_EQ(occurrences(sent, "\"status\":\"confirmed\""), 3u) << sent;

    daemon.send_signal(SIGTERM);
    const ProgramResult stopped = daemon.finish(20000);
    ASSERT_EQ(stopped.status, 0) << stopped.err;
  }
  ASSERT_TRUE(server.wait_for_output(b + " logged out")) << server.output();
  // None of the three was acknowledged while bob's session lasted.
  EXPECT_TRUE(server.wait_for_output("message from " + a + " to " + b + " kept for later", 5000, 3))
      << server.output();

  const ProgramResult bobs = bob.send({"-l", "4", "-f", bob.messages("")});
  EXPECT_EQ(bobs.status, 0) << bobs.err;
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(occurrences(bobs.out, received_from_alice("left " + std::to_string(i))), 1u)
        << bobs.out;
  }
  EXPECT_EQ(bobs.out.find("taken by the subscriber"), std::string::npos) << bobs.out;
  EXPECT_TRUE(server.wait_for_output(b + " confirmed 3 stored messages\n")) << server.output();
}

// Lines that are not requests, on one connection, each answered with the
// protocol's error and its id when it could be read (null otherwise), and
// the connection still serving after them. A line longer than
// kMaxRequestSize is answered without being read; one exactly that long is
// served.
TEST_F(DaemonEndToEnd, BadAndOversizedLinesOnTheSocketAreEachAnsweredAndTheConnectionServesOn) {
  start();
  ProgramRun daemon(
      daemon_options({"--account", account_file(alice), "--account", account_file(bob)}));
  ASSERT_TRUE(both_online(socket_path()));

  // A status request with this id, spaces inside it up to `size` bytes.
  const auto padded = [](int id, std::size_t size) {
    std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"status")";
    line.resize(size - 1, ' ');
    return line + "}";
  };
  struct Case {
    const char* what;
    std::string line;
    bool answered;            // false: a notification, which gets no answer
    nlohmann::json id;        // the answer's id
    std::optional<int> code;  // the error's; none: a result
  };
  const std::vector<Case> cases = {
      {"not JSON", R"({"jsonrpc":"2.0","id":1,"method":"status")", true, nullptr, -32700},
      {"not an object", "42", true, nullptr, -32600},
      {"another version", R"({"jsonrpc":"1.0","id":2,"method":"status"})", true, 2, -32600},
      {"an unknown method", R"({"jsonrpc":"2.0","id":"three","method":"sendall"})", true,
       "three", -32601},
      {"an unknown method in a notification", R"({"jsonrpc":"2.0","method":"sendall"})", false,
       nullptr, std::nullopt},
      {"a recipient that is no UIN",
       R"({"jsonrpc":"2.0","id":4,"method":"send","params":{"to":"bob","text":"hi"}})", true, 4,
       -32602},
      {"parameters by position", R"({"jsonrpc":"2.0","id":5,"method":"status","params":[1]})",
       true, 5, -32602},
      {"a parameter not known",
       R"({"jsonrpc":"2.0","id":6,"method":"subscribe","params":{"acount":"1"}})", true, 6,
       -32602},
      {"exactly the largest line", padded(7, daemon::kMaxRequestSize), true, 7, std::nullopt},
      {"a byte more, its id not read", padded(70, daemon::kMaxRequestSize + 1), true, nullptr,
       -32600},
      {"a send many times too large, its id not read",
       send_line(8, std::to_string(alice.uin), bob.uin,
                 std::string(5 * daemon::kMaxRequestSize, 'x')),
       true, nullptr, -32600},
      {"the line after them", R"({"jsonrpc":"2.0","id":9,"method":"accounts"})", true, 9,
       std::nullopt},
  };
  std::string requests;
  std::vector<const Case*> answered;
  for (const Case& c : cases) {
    requests += c.line + (c.line.back() == '\n' ? "" : "\n");
    if (c.answered) answered.push_back(&c);
  }
  const std::string out =
      python_client(socket_path(), static_cast<int>(answered.size()), 0, "", requests);
  const std::vector<std::string> lines = lines_of(out);
  ASSERT_EQ(lines.size(), answered.size()) << out;
  for (std::size_t i = 0; i < answered.size(); ++i) {
    const Case& c = *answered[i];
    SCOPED_TRACE(c.what);
    const nlohmann::json answer = nlohmann::json::parse(lines[i], nullptr, false);
    ASSERT_TRUE(answer.is_object()) << lines[i];
    EXPECT_EQ(answer.value("jsonrpc", ""), "2.0") << lines[i];
    EXPECT_EQ(answer.value("id", nlohmann::json("no id")), c.id) << lines[i];
    if (c.code) {
      const nlohmann::json error = answer.value("error", nlohmann::json::object());
      EXPECT_EQ(error.value("code", 0), *c.code) << lines[i];
      EXPECT_FALSE(error.value("message", "").empty()) << lines[i];
      EXPECT_FALSE(answer.contains("result")) << lines[i];
    } else {
      EXPECT_TRUE(answer.contains("result")) << lines[i];
      EXPECT_FALSE(answer.contains("error")) << lines[i];
    }
  }
  // The last answer is the accounts' list, both of them.
  const nlohmann::json accounts = nlohmann::json::parse(lines.back(), nullptr, false);
  ASSERT_TRUE(accounts.contains("result") && accounts["result"].is_array()) << lines.back();
  ASSERT_EQ(accounts["result"].size(), 2u) << lines.back();
  EXPECT_EQ(accounts["result"][0].value("account", ""), std::to_string(alice.uin)) << lines.back();
  EXPECT_EQ(accounts["result"][1].value("account", ""), std::to_string(bob.uin)) << lines.back();

  daemon.send_signal(SIGTERM);
  const ProgramResult r = daemon.finish(20000);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find(alice.password), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(bob.password), std::string::npos) << r.err;
}

// A client of the daemon's socket that the test drives itself: it writes,
// and reads only when told to, so that it can leave what comes unread.
class SocketClient {
 public:
  explicit SocketClient(const std::string& path)
      : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (fd_ < 0 ||
        connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot connect to " + path);
    }
  }
  ~SocketClient() { close(fd_); }
  SocketClient(const SocketClient&) = delete;
  SocketClient& operator=(const SocketClient&) = delete;

  void write(const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("cannot write to the daemon's socket");
      done += static_cast<std::size_t>(n);
    }
  }
  // Waits (at most timeout_ms) until something waits to be read, and
  // leaves it there.
  bool input_waits(int timeout_ms) { return wait(POLLIN, timeout_ms) & POLLIN; }
  // Waits (at most timeout_ms) until the daemon has closed its end, and
  // leaves what it wrote before unread.
  bool closed_by_daemon(int timeout_ms) {
    return (wait(POLLRDHUP, timeout_ms) & (POLLRDHUP | POLLHUP)) != 0;
  }
  // Reads to the end of input, for at most timeout_ms; nullopt when it did
  // not end by then.
  std::optional<std::string> read_to_end(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string all;
    char buf[65536];
    for (;;) {
      const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) return all;
      if (n > 0) {
        all.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return std::nullopt;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0 || !input_waits(static_cast<int>(left))) return std::nullopt;
    }
  }

 private:
  short wait(short events, int timeout_ms) {
    pollfd p{fd_, events, 0};
    return poll(&p, 1, timeout_ms) > 0 ? p.revents : 0;
  }
  int fd_;
};

// The process's resident memory in KiB (VmRSS in /proc/PID/status); 0 when
// it cannot be read.
std::size_t resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

// Subscribers that never read while alice sends bob long texts: each is
// closed as too slow, once its queue could have filled and not before, with
// whole lines written up to then; the clients that send are answered
// throughout, a new client is served afterwards, and the daemon gave back
// what it kept for the subscribers it closed. The arrivals stop being
// theirs once their sockets are full (they are declined, not queued); the
// outcomes of the sends fill their queues.
TEST_F(DaemonEndToEnd, SubscribersThatNeverReadAreClosedAsTooSlowWhileTheRestAreServed) {
  // The server logs nothing of the messages: thousands of lines would fill
  // its pipe while a round runs.
  start({"--log-level", "0"});
  ProgramRun daemon(
      daemon_options({"--account", account_file(alice), "--account", account_file(bob)}));
  ASSERT_TRUE(both_online(socket_path()));
  const std::size_t resident_before = resident_kib(daemon.pid());
  ASSERT_GT(resident_before, 0u);

  constexpr std::size_t kSilent = 8;
  std::vector<std::unique_ptr<SocketClient>> silent;
  for (std::size_t i = 0; i < kSilent; ++i) {
    silent.push_back(std::make_unique<SocketClient>(socket_path()));
    silent.back()->write(request_line(1, "subscribe"));
  }
  // A subscription holds once its answer waits in the socket.
  for (const auto& s : silent) ASSERT_TRUE(s->input_waits(10000));

  // Each send brings a silent subscriber an arrival of some 1.7 KB (500
  // characters of three bytes in UTF-8, one on the wire), which fill its
  // socket soon, and an outcome, which then fill its queue: some thousands.
  // The sends go in rounds, each from a client of its own; after each
  // round, the subscribers found closed are noted with the number of sends
  // so far.
  std::string euros;
  for (int i = 0; i < 500; ++i) euros += "\u20ac";
  constexpr std::size_t kPerRound = 1000;
  constexpr int kMostRounds = 20;
  std::string round;
  for (std::size_t i = 1; i <= kPerRound; ++i) {
    round += send_line(static_cast<int>(i), std::to_string(alice.uin), bob.uin, euros);
  }
  std::vector<std::size_t> closed_after(kSilent, 0);  // sends; 0: not seen closed
  // Whether all are closed, waiting at most timeout_ms in all.
  const auto note_closed = [&](std::size_t sends, int timeout_ms) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool all = true;
    for (std::size_t i = 0; i < kSilent; ++i) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (closed_after[i] == 0 &&
          silent[i]->closed_by_daemon(static_cast<int>(std::max<long long>(left, 0)))) {
        closed_after[i] = sends;
      }
      all = all && closed_after[i] != 0;
    }
    return all;
  };
  std::size_t sends = 0;
  bool all_closed = false;
  for (int r = 0; r < kMostRounds && !all_closed; ++r) {
    const std::string out = python_client(socket_path(), kPerRound, 0, "", round);
    std::string unconfirmed;
    for (const std::string& line : lines_of(out)) {
      if (line.find("\"status\":\"confirmed\"") == std::string::npos) unconfirmed += line + "\n";
    }
    ASSERT_EQ(occurrences(out, "\"status\":\"confirmed\""), kPerRound)
        << "round " << r << ": " << unconfirmed.substr(0, 2000);
    sends += kPerRound;
    server.output();
    all_closed = note_closed(sends, 0);
  }
  // The arrivals of the last round may still be on their way.
  ASSERT_TRUE(all_closed || note_closed(sends, 10000)) << sends << " sends";

  for (std::size_t i = 0; i < kSilent; ++i) {
    SCOPED_TRACE("silent subscriber " + std::to_string(i));
    // What it was written before the close: whole lines, its subscription's
    // answer, then notifications, and the too-slow error if the socket had
    // room for it at the end.
    const std::optional<std::string> written = silent[i]->read_to_end(10000);
    ASSERT_TRUE(written.has_value());
    ASSERT_FALSE(written->empty());
    EXPECT_EQ(written->back(), '\n');
    const std::vector<std::string> lines = lines_of(*written);
    EXPECT_EQ(nlohmann::json::parse(lines.front(), nullptr, false),
              nlohmann::json::parse(R"({"jsonrpc":"2.0","id":1,"result":true})"))
        << lines.front();
    std::size_t longest_arrival = 0;
    std::size_t longest_outcome = 0;
    for (std::size_t k = 1; k < lines.size(); ++k) {
      const nlohmann::json line = nlohmann::json::parse(lines[k], nullptr, false);
      ASSERT_TRUE(line.is_object()) << "line " << k << ": " << lines[k].substr(0, 200);
      if (k + 1 == lines.size() && line.contains("error")) {
        EXPECT_EQ(line.value("error", nlohmann::json::object()).value("code", 0), -32002)
            << lines[k];
        EXPECT_EQ(line.value("id", nlohmann::json("no id")), nullptr) << lines[k];
        continue;
      }
      const std::string method = line.value("method", "");
      if (method == "arrival") {
        EXPECT_EQ(line.value("params", nlohmann::json::object()).value("text", ""), euros)
            << lines[k].substr(0, 200);
        longest_arrival = std::max(longest_arrival, lines[k].size() + 1);
      } else if (method == "outcome") {
        longest_outcome = std::max(longest_outcome, lines[k].size() + 1);
      } else {
        EXPECT_EQ(method, "connection") << lines[k].substr(0, 200);
      }
    }
    ASSERT_GT(longest_arrival, 0u);
    ASSERT_GT(longest_outcome, 0u);
    // Not closed before the sends so far could have filled its queue: with
    // outcomes, and at most the rest of one arrival it had begun to take.
    // A tenth is left for what the queue held besides and the client never
    // read (a connection event, an outcome longer than those it read): a
    // close at a fraction of the bound still fails.
    EXPECT_GE(closed_after[i] * longest_outcome + longest_arrival,
              daemon::kMaxQueuedBytes / 10 * 9)
        << "closed after " << closed_after[i] << " sends";
  }

  // A new client is answered, both accounts still online.
  const std::string status = python_client(socket_path(), 1, 0, "", request_line(1, "status"));
  EXPECT_EQ(occurrences(status, "\"state\":\"online\""), 2u) << status;

  // While they were open the daemon kept up to a full queue for each of
  // the silent subscribers, kSilent MiB; what it holds once they are closed
  // stays below that.
  const std::size_t resident_after = resident_kib(daemon.pid());
  ASSERT_GT(resident_after, 0u);
  std::printf("resident memory: %zu KiB before, %zu KiB after %zu sends\n", resident_before,
              resident_after, sends);
#ifdef DOVETEL_SANITIZED
  // The sanitizer keeps what is freed for a while, to catch a use after it.
#else
  EXPECT_LT(resident_after, resident_before + kSilent * daemon::kMaxQueuedBytes / 1024)
      << "KiB, with " << resident_before << " KiB before";
#endif

  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.finish(20000).status, 0);
}

}  // namespace
}  // namespace dovetel::test
