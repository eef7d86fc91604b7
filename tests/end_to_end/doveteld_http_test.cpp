// doveteld's HTTP front with the real dovetel-server, driven by curl: a
// message out and "confirmed" back, an event stream (curl -N) that sees the
// other account's arrival and ends cleanly at a stop, and every request
// refused as it should be, the token first.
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

// SetUp writes this one value to the daemon's token file and to curl's header file, and the last
// test derives its refused tokens from it, so the two sides cannot drift apart.
constexpr char kToken[] = "Zm9yIHRoZSB0ZXN0cyBvbmx5LCBuZXZlciBlbHNld2hlcmU";

// What curl() read back. When curl itself fails the fields keep their defaults, so a code of 0
// never passes for an HTTP status.
struct Reply {
  int code = 0;
  std::string body;
  std::string headers;
};

// A server, a daemon keeping both alice's and bob's accounts, and curl as the client. Each test
// gets its own set, and stops the daemon itself with SIGTERM to check its exit status.
class DaemonHttp : public EndToEnd {
 protected:
  // The order matters: the account files hold the server's port, so the server starts first, and
  // the daemon's arguments name files that must exist by then. An ASSERT that fails here keeps the
  // test body from running.
  void SetUp() override {
    EndToEnd::SetUp();
    start();
    token_file = private_file("token", std::string(kToken) + "\n");
    // The header, from a file: a token on curl's command line would show
    // in the process list.
    header_file = private_file("header", std::string("Authorization: Bearer ") + kToken + "\n");
    ProgramOptions o;
    // The daemon's log goes to standard output, where the test reads the
    // port it took.
    o.program = "/bin/bash";
    // bash takes the word after the script as $0, here the daemon's path, and the rest as "$@".
    // Because of exec the daemon replaces the shell, so send_signal reaches the daemon and the
    // exit status read later is its own. Port 0 lets the system pick a free one.
    o.args = {"-c", "exec \"$0\" \"$@\" 2>&1", DOVETELD_PATH, "--account", account_file(alice),
              "--account", account_file(bob), "--http", "0", "--http-token-file", token_file};
    // The daemon puts its UNIX socket under XDG_RUNTIME_DIR; a directory of the test's own keeps
    // it apart from a daemon the user may be running.
    o.environment = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}, {"HOME", alice.home.path()},
                     {"XDG_RUNTIME_DIR", runtime.path()}};
    o.live = true;
    daemon = std::make_unique<ProgramRun>(std::move(o));
    ASSERT_TRUE(daemon->wait_for_out("HTTP on 127.0.0.1:", 20000)) << daemon->out_so_far();
    // Two matches, one for each account: the tests send in both directions and expect accounts
    // that are online.
    ASSERT_TRUE(daemon->wait_for_out(": logged_in", 20000, 2)) << daemon->out_so_far();
    const std::string& log = daemon->out_so_far();
    const std::size_t at = log.find("HTTP on 127.0.0.1:") + std::string("HTTP on 127.0.0.1:").size();
    base = "http://127.0.0.1:" + log.substr(at, log.find('\n', at) - at);
  }

  // The temporary stream is destroyed at the end of its statement, so the text is flushed and the
  // file closed before the path is handed to another program. A second call with the same name
  // replaces the file.
  std::string private_file(const std::string& name, const std::string& text) {
    const std::string path = runtime.file(name);
    std::ofstream(path) << text;
    chmod(path.c_str(), 0600);
    return path;
  }
  // Call it only once the server runs, since it asks for the port. The UIN in the name keeps the
  // two accounts' files apart.
  std::string account_file(const User& user) {
    return private_file(std::to_string(user.uin) + ".rc",
                        "uid=" + std::to_string(user.uin) + "\npassword=" + user.password +
                            "\nicqhost=127.0.0.1\nicqport=" + std::to_string(server.port()) +
                            "\n");
  }

  // There is no --fail, so curl exits 0 on a 401 or 413 too and the tests can look at the reply.
  // The limit of 30 seconds covers the whole transfer, an event stream's included.
  static ProgramOptions curl_options(std::vector<std::string> args) {
    ProgramOptions o;
    o.program = "/usr/bin/curl";
    o.args = {"--silent", "--show-error", "--max-time", "30"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.environment = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};
    return o;
  }
  // One request: its status, headers and body.
  Reply curl(std::vector<std::string> args) {
    const std::string headers = runtime.file("reply-headers");
    // The status goes after the body on a line of its own, and the headers go to a file, so
    // standard output can be split at its last newline. A 204 without a body prints "\n204", which
    // gives code 204 and an empty body; newlines inside a body do no harm.
    args.insert(args.begin(), {"--dump-header", headers, "--write-out", "\n%{http_code}"});
    ProgramRun run(curl_options(std::move(args)));
    // Longer than curl's own 30 seconds, so a hanging request ends with curl's error message
    // rather than with this timeout.
    const ProgramResult r = run.finish(40000);
    Reply reply;
    const std::size_t last = r.out.rfind('\n');
    if (r.status != 0 || last == std::string::npos) {
      // ADD_FAILURE, because the ASSERT macros return nothing and cannot be used in a function
      // that returns a value. The caller goes on with the empty reply.
      ADD_FAILURE() << "curl: " << r.status << " " << r.err;
      return reply;
    }
    reply.code = std::stoi(r.out.substr(last + 1));
    reply.body = r.out.substr(0, last);
    std::ifstream in(headers);
    reply.headers.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return reply;
  }
  Reply rpc(const std::string& body) {
    // --data-binary makes it a POST and sends the body unchanged, but a body that starts with @
    // would be taken as a file name. curl labels the body as form data, as no Content-Type is
    // given, and the daemon is expected to serve it all the same.
    return curl({"-H", "@" + header_file, "--data-binary", body, base + "/api/v1/rpc"});
  }
  // The text is pasted in without escaping, so it must hold no quotes, backslashes or control
  // characters. The account goes as a string, the recipient as a number.
  std::string send_request(int id, const User& from, const User& to, const std::string& text) {
    return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
           ",\"method\":\"send\",\"params\":{\"account\":\"" + std::to_string(from.uin) +
           "\",\"to\":" + std::to_string(to.uin) + ",\"text\":\"" + text + "\"}}";
  }

  // Declared before the daemon, so it is destroyed after it: the files and the socket's directory
  // outlast the ProgramRun that uses them.
  TempDir runtime{"doveteld-http"};
  std::string token_file;
  std::string header_file;
  std::unique_ptr<ProgramRun> daemon;
  std::string base;
};

TEST_F(DaemonHttp, ASendIsConfirmedAndTheEventStreamSeesItArriveThenEndsAtAStop) {
  // Without --no-buffer curl could hold back short events, and the waits below would not see them
  // while the stream is open.
  ProgramOptions o = curl_options({"--no-buffer", "-H", "@" + header_file,
                                   base + "/api/v1/events?account=" + std::to_string(bob.uin)});
  o.live = true;
  ProgramRun events(std::move(o));
  // The send must wait for this line, or bob's message could arrive before the stream is
  // subscribed to it.
  ASSERT_TRUE(events.wait_for_out(": subscribed", 20000)) << events.out_so_far();

  const Reply sent = rpc(send_request(7, alice, bob, "Привет over HTTP"));
  EXPECT_EQ(sent.code, 200) << sent.body;
  EXPECT_NE(sent.headers.find("Content-Type: application/json"), std::string::npos) << sent.headers;
  EXPECT_NE(sent.body.find("\"id\":7"), std::string::npos) << sent.body;
  EXPECT_NE(sent.body.find("\"status\":\"confirmed\""), std::string::npos) << sent.body;

  // Bob's arrival, as one event; nothing of alice's own outcome, since the
  // stream is bob's.
  ASSERT_TRUE(events.wait_for_out("\"method\":\"arrival\"", 20000)) << events.out_so_far();
  // The match above can come before the rest of the event has been read. A blank line ends each
  // block of the stream, and the second one, after the subscription's own, means the arrival is
  // there in full.
  ASSERT_TRUE(events.wait_for_out("\n\n", 20000, 2)) << events.out_so_far();
  const std::string stream = events.out_so_far();
  EXPECT_NE(stream.find("data: {\"jsonrpc\":\"2.0\",\"method\":\"arrival\",\"params\":{\"account\":\"" +
                        std::to_string(bob.uin) + "\""),
            std::string::npos)
      << stream;
  EXPECT_NE(stream.find("\"from\":" + std::to_string(alice.uin)), std::string::npos) << stream;
  EXPECT_NE(stream.find("\"text\":\"Привет over HTTP\""), std::string::npos)
      << stream;
  EXPECT_EQ(stream.find("\"method\":\"outcome\""), std::string::npos) << stream;

  // A stop ends the stream cleanly (curl exits 0) after the logouts.
  daemon->send_signal(SIGTERM);
  // The stream is finished before the daemon is waited for. curl would exit with an error if its
  // time ran out or the transfer were cut short, so status 0 shows that the daemon ended the
  // response properly.
  const ProgramResult streamed = events.finish(20000);
  EXPECT_EQ(streamed.status, 0) << streamed.err;
  EXPECT_NE(streamed.out.find("\"state\":\"logged_out\""), std::string::npos) << streamed.out;
  const ProgramResult stopped = daemon->finish(20000);
  EXPECT_EQ(stopped.status, 0) << stopped.out;
}

// The UNIX socket takes HTTP as well as JSON-RPC lines, telling them apart
// by the first byte; its peer is the user, so no token is asked for.
TEST_F(DaemonHttp, TheUnixSocketServesHttpWithoutATokenBesideItsLines) {
  const std::string socket = runtime.path() + "/dovetel/socket";
  // With --unix-socket the host in the URL only fills the Host header; no TCP connection is made.
  const Reply sent = curl({"--unix-socket", socket, "--data-binary",
                           send_request(1, bob, alice, "over the socket"),
                           "http://localhost/api/v1/rpc"});
  EXPECT_EQ(sent.code, 200) << sent.body;
  EXPECT_NE(sent.body.find("\"status\":\"confirmed\""), std::string::npos) << sent.body;

  // A client of lines on the same socket meanwhile.
  ProgramOptions o;
  o.program = "/usr/bin/python3";
  o.args = {"-c",
            "import socket, sys\n"
            "s = socket.socket(socket.AF_UNIX)\n"
            "s.settimeout(20)\n"
            "s.connect(sys.argv[1])\n"
            "s.sendall(b'{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"status\"}\\n')\n"
            "print(s.makefile().readline(), end='')\n",
            socket};
  o.environment = {{"PATH", "/usr/bin:/bin"}};
  ProgramRun lines(std::move(o));
  const ProgramResult r = lines.finish(30000);
  // The match is on the exact bytes: compact JSON with its keys in alphabetical order. An equal
  // object written in another way would fail here.
  EXPECT_NE(r.out.find("{\"id\":5,\"jsonrpc\":\"2.0\",\"result\":{\"accounts\""), std::string::npos)
      << r.out << r.err;

  daemon->send_signal(SIGTERM);
  EXPECT_EQ(daemon->finish(20000).status, 0);
}

TEST_F(DaemonHttp, EachRequestIsAnsweredWithItsStatusAndTheTokenGuardsAllButTheCheck) {
  const std::string rpc_url = base + "/api/v1/rpc";
  const std::string events_url = base + "/api/v1/events";
  const std::string good = "Authorization: Bearer " + std::string(kToken);
  std::string wrong = good;
  // Only the last character changes, and always to a different one: a final U becomes A, a final A
  // would become B. The length stays the same, so a comparison that stopped early would let it
  // through; the shorter token below tests the opposite mistake, accepting a mere prefix.
  wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
  const std::string status = "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"status\"}";
  // An empty body_has is found in every body, so such a case checks the status alone.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int code;
    std::string body_has;
  };
  // Two kinds of refusal: a request that HTTP itself turns away (token, path, method, unknown
  // account) has its own status, while an error inside an accepted JSON-RPC call comes with 200
  // and shows only in the body's code. Cases without --data-binary are GETs.
  const std::vector<Case> cases = {
      {"the check needs no token", {base + "/api/v1/check"}, 200, ""},
      {"no token", {"--data-binary", status, rpc_url}, 401, "\"code\":-32007"},
      {"another token", {"-H", wrong, "--data-binary", status, rpc_url}, 401, "\"code\":-32007"},
      {"a shorter token", {"-H", good.substr(0, good.size() - 1), "--data-binary", status, rpc_url},
       401, "\"code\":-32007"},
      {"the token in the wrong scheme", {"-H", "Authorization: Basic " + std::string(kToken),
                                         "--data-binary", status, rpc_url},
       401, "\"code\":-32007"},
      {"the events need the token", {events_url}, 401, "\"code\":-32007"},
      {"the scheme in any case", {"-H", "authorization: bearer " + std::string(kToken),
                                  "--data-binary", status, rpc_url},
       200, "\"state\":\"online\""},
      {"a batch", {"-H", good, "--data-binary", "[" + status + "," + status + "]", rpc_url}, 200,
       "[{\"id\":3"},
      {"notifications only", {"-H", good, "--data-binary", "{\"jsonrpc\":\"2.0\",\"method\":\"status\"}",
                              rpc_url},
       204, ""},
      {"no JSON", {"-H", good, "--data-binary", "{\"jsonrpc\":", rpc_url}, 200, "\"code\":-32700"},
      {"no method", {"-H", good, "--data-binary", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"nope\"}",
                     rpc_url},
       200, "\"code\":-32601"},
      {"a send without its text", {"-H", good, "--data-binary",
                                   "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"send\",\"params\":{\"to\":5}}",
                                   rpc_url},
       200, "\"code\":-32602"},
      {"subscribing is the event stream's",
       {"-H", good, "--data-binary", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"subscribe\"}", rpc_url},
       200, "\"code\":-32601"},
      {"an account the daemon does not keep", {"-H", good, events_url + "?account=5"}, 404,
       "\"code\":-32003"},
      {"GET on the requests", {"-H", good, rpc_url}, 405, "\"code\":-32600"},
      {"POST on the events", {"-H", good, "--data-binary", status, events_url}, 405, "\"code\":-32600"},
      {"no such resource", {"-H", good, base + "/api/v2/rpc"}, 404, "\"code\":-32600"},
  };
  for (const Case& c : cases) {
    // Names the case in each failure; as the checks are EXPECTs, one bad case does not hide those
    // after it.
    SCOPED_TRACE(c.what);
    const Reply reply = curl(c.args);
    EXPECT_EQ(reply.code, c.code) << reply.body;
    EXPECT_NE(reply.body.find(c.body_has), std::string::npos) << reply.body;
    if (c.code == 401) {
      EXPECT_NE(reply.headers.find("WWW-Authenticate: Bearer"), std::string::npos) << reply.headers;
    }
  }

  // A body over the bound: 413, announced or sent in chunks (its length
  // not known beforehand), and the daemon serves the next request.
  const std::string big = private_file("big.json", "[" + std::string(70 * 1024, ' ') + "]");
  for (const std::vector<std::string>& how :
       {std::vector<std::string>{}, std::vector<std::string>{"-H", "Transfer-Encoding: chunked"}}) {
    // The file is 71682 bytes, 70 KiB of spaces between two brackets. That is valid JSON, so only
    // its size can be the reason to refuse it.
    std::vector<std::string> args = {"-H", good, "--data-binary", "@" + big};
    args.insert(args.end(), how.begin(), how.end());
    args.push_back(rpc_url);
    // curl() also fails the test when curl reports an error, so the daemon has to refuse the
    // upload in a way that still lets the reply be read.
    const Reply reply = curl(args);
    EXPECT_EQ(reply.code, 413) << reply.body;
    EXPECT_NE(reply.body.find("request too large"), std::string::npos) << reply.body;
  }
  const Reply after = rpc(status);
  EXPECT_EQ(after.code, 200);
  EXPECT_NE(after.body.find("\"state\":\"online\""), std::string::npos) << after.body;

  daemon->send_signal(SIGTERM);
  EXPECT_EQ(daemon->finish(20000).status, 0);
}

}  // namespace
}  // namespace dovetel::test
