// doveteld's core inside the test process: its accounts online against
// scripted servers over in-memory links, on a clock the test moves, and
// clients that keep what the daemon tells them.
#include "daemon.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dovetel/protocol.hpp"
#include "http_address.hpp"
#include "http_server.hpp"
#include "support/manual_clock.hpp"
#include "support/memory_link.hpp"
#include "support/raw_client.hpp"
#include "support/scripted_server.hpp"
#include "support/server_packet.hpp"
#include "support/temp_dir.hpp"

namespace dovetel::daemon {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using test::Bytes;
using test::ScriptedServer;

constexpr int kFirstPort = 41000;

// Account i's server listens on kFirstPort + i; each is a scripted server
// on a link of its own, all on one manual clock.
class Servers final : public front::LinkEnvironment {
 public:
  explicit Servers(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      links_.push_back(std::make_unique<test::MemoryLink>());
      servers.push_back(std::make_unique<ScriptedServer>());
      servers.back()->attach(*links_.back(), time);
    }
  }
  TimeSource clock() override {
    return [this] { return time.now += std::chrono::nanoseconds(1); };
  }
  std::error_code connect(Session& session, const char*, int port) override {
    const std::size_t i = static_cast<std::size_t>(port - kFirstPort);
    links_.at(i)->drop_to_client();
    return session.connect(links_.at(i)->client_end());
  }
  std::uint32_t random() override { return 0; }

  test::ManualClock time;
  std::vector<std::unique_ptr<ScriptedServer>> servers;

 private:
  std::vector<std::unique_ptr<test::MemoryLink>> links_;
};

struct RecordingClient final : Client {
  bool deliver(const std::string& line) override {
    if (full) return false;
    lines.push_back(json::parse(line));
    return true;
  }
  // The notifications of this method, in order.
  std::vector<json> notified(const std::string& method) const {
    std::vector<json> found;
    for (const json& j : lines) {
      if (j.contains("method") && j["method"] == method) found.push_back(j["params"]);
    }
    return found;
  }
  bool takes_notifications() const override { return notifications; }
  std::vector<json> lines;
  bool full = false;
  bool notifications = true;  // false: as an HTTP request, one answer and no more
};

class DaemonTest : public ::testing::Test {
 protected:
  // A daemon with `count` accounts, 4711, 4712, ..., each on its own server.
  void start(std::size_t count = 1, const std::string& extra = "") {
    servers = std::make_unique<Servers>(count);
    std::vector<Account> accounts;
    for (std::size_t i = 0; i < count; ++i) {
      Account a;
      a.settings.own_uin = static_cast<std::int32_t>(4711 + i);
      a.name = std::to_string(a.settings.own_uin);
      std::snprintf(a.settings.password.data(), a.settings.password.size(), "pw%zu", i);
      a.settings.server_host = "127.0.0.1";
      a.settings.server_port = kFirstPort + static_cast<int>(i);
      a.settings.server_named = true;
      if (!extra.empty()) a.settings.inbox_file = dir.file(extra);
      accounts.push_back(std::move(a));
    }
    daemon = std::make_unique<Daemon>(std::move(accounts), *servers, log);
    daemon->start();
    run_for(milliseconds(100));
  }

  // Runs the loop as the program does, for `span` of the clock: the
  // servers take what was sent, the sessions what came, the timers run.
  void run_for(Clock::duration span) {
    const Clock::time_point end = servers->time.now + span;
    for (;;) {
      // A turn is busy while datagrams move either way: the clock stays.
      bool busy = false;
      for (std::size_t i = 0; i < servers->servers.size(); ++i) {
        ScriptedServer& server = *servers->servers[i];
        const std::size_t taken = server.received.size() + server.unanswered.size();
        server.take_sent();
        busy |= server.received.size() + server.unanswered.size() != taken;
        // What waits for a session that is not connected stays unread.
        if (server.readable() && daemon->session(i).status() == ConnectionStatus::alive) {
          daemon->session(i).process();
          busy = true;
        }
        if (daemon->session(i).status() == ConnectionStatus::alive) daemon->session(i).on_timer();
      }
      daemon->after_turn();
      // What the turn itself sent is taken at once, as a server would.
      for (auto& server : servers->servers) {
        const std::size_t taken = server->received.size() + server->unanswered.size();
        server->take_sent();
        busy |= server->received.size() + server->unanswered.size() != taken;
      }
      if (busy) continue;
      if (servers->time.now >= end) break;
      // The next moment anything is due; what was due already had its
      // turn just now.
      const Clock::time_point now = servers->time.now;
      Clock::time_point next = end;
      const auto consider = [&](Clock::time_point t) {
        if (t > now) next = std::min(next, t);
      };
      consider(daemon->next_wakeup());
      for (std::size_t i = 0; i < servers->servers.size(); ++i) {
        consider(daemon->session(i).next_deadline());
        consider(servers->servers[i]->next_tick());
      }
      servers->time.now = next;
      for (auto& server : servers->servers) {
        if (server->next_tick() <= servers->time.now) server->run_tick();
      }
    }
  }

  void request(RecordingClient& client, const std::string& line) {
    daemon->on_line(client, line);
  }
  std::vector<Bytes> messages(std::size_t server = 0) const {
    return servers->servers[server]->with_command(client_cmd::send_message);
  }

  test::TempDir dir{"doveteld-core"};
  front::Console log;
  std::unique_ptr<Servers> servers;
  std::unique_ptr<Daemon> daemon;
};

TEST_F(DaemonTest, ASendIsAnsweredOnceTheServerConfirmsIt) {
  start();
  RecordingClient client;
  request(client,
          R"({"jsonrpc":"2.0","id":1,"method":"send","params":{"to":100001,"text":"hi","tag":7}})");
  EXPECT_TRUE(client.lines.empty()) << "answered before the server confirmed";
  run_for(milliseconds(100));

  ASSERT_EQ(client.lines.size(), 1u);
  const json& answer = client.lines[0];
  EXPECT_EQ(answer["id"], 1);
  EXPECT_EQ(answer["result"]["status"], "confirmed");
  EXPECT_EQ(answer["result"]["attempts"], 1);
  EXPECT_EQ(answer["result"]["tag"], 7);
  EXPECT_EQ(answer["result"]["account"], "4711");
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_EQ(test::message_text_of(messages()[0]), "hi");
  EXPECT_EQ(test::recipient_of(messages()[0]), 100001u);
  // Nothing is held once it is answered.
  request(client, R"({"jsonrpc":"2.0","id":2,"method":"status"})");
  ASSERT_EQ(client.lines.size(), 2u);
  EXPECT_EQ(client.lines[1]["result"]["accounts"][0]["in_flight"], 0) << client.lines[1];
  EXPECT_EQ(client.lines[1]["result"]["accounts"][0]["waiting"], 0) << client.lines[1];
  request(client, R"([{"jsonrpc":"2.0","id":3,"method":"send","params":{"to":100001,"text":"b"}},)"
                  R"({"jsonrpc":"2.0","id":4,"method":"status"}])");
  run_for(milliseconds(100));
  // The status was taken with the send queued, and the batch answered
  // once the send was confirmed.
  ASSERT_EQ(client.lines.size(), 3u);
  const json& batch = client.lines[2];
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0]["id"], 4);
  EXPECT_EQ(batch[0]["result"]["accounts"][0]["waiting"], 1);
  EXPECT_EQ(batch[1]["id"], 3);
  EXPECT_EQ(batch[1]["result"]["status"], "confirmed");
}

// A batch is answered as one array once every answer in it is known; many
// sends are in flight at once, and a notification in it gets no answer.
TEST_F(DaemonTest, ABatchOfSendsIsAnsweredTogetherOnceEveryOneIsConfirmed) {
  start();
  RecordingClient client;
  std::string batch = "[";
  for (int i = 1; i <= 20; ++i) {
    batch += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
             R"(,"method":"send","params":{"to":100001,"text":"m)" + std::to_string(i) + "\"}},";
  }
  batch += R"({"jsonrpc":"2.0","method":"send","params":{"to":100001,"text":"quiet"}},)";
  batch += R"({"jsonrpc":"2.0","id":"s","method":"status"}])";
  request(client, batch);
  EXPECT_TRUE(client.lines.empty());
  run_for(seconds(1));

  ASSERT_EQ(client.lines.size(), 1u);
  const json& answers = client.lines[0];
  ASSERT_TRUE(answers.is_array());
  EXPECT_EQ(answers.size(), 21u);
  int confirmed = 0;
  for (const json& a : answers) {
    if (a.contains("result") && a["result"].contains("status")) confirmed += a["result"]["status"] == "confirmed";
  }
  EXPECT_EQ(confirmed, 20);
  EXPECT_EQ(messages().size(), 21u);
}

TEST_F(DaemonTest, RequestsThatCannotBeCarriedOutGetTheirErrors) {
  start();
  struct Case {
    const char* name;
    std::string line;
    int code;
    bool takes_notifications = true;
  };
  const Case cases[] = {
      {"an unknown account", R"({"jsonrpc":"2.0","id":1,"method":"send","params":{"to":5,"text":"x","account":"9"}})", -32003},
      {"a character the wire lacks", R"({"jsonrpc":"2.0","id":1,"method":"send","params":{"to":5,"text":"中"}})", -32006},
      {"a text too long for one message", R"({"jsonrpc":"2.0","id":1,"method":"send","params":{"to":5,"text":")" + std::string(kMaxMessageText + 1, 'x') + "\"}}", -32006},
      {"a subscription to an unknown account", R"({"jsonrpc":"2.0","id":1,"method":"subscribe","params":{"account":"9"}})", -32003},
      {"the status of an unknown account", R"({"jsonrpc":"2.0","id":1,"method":"status","params":{"account":"9"}})", -32003},
      {"no JSON", "{", -32700},
      {"an unknown method", R"({"jsonrpc":"2.0","id":1,"method":"nope"})", -32601},
      {"a subscription from a client that takes no notifications",
       R"({"jsonrpc":"2.0","id":1,"method":"subscribe"})", -32601, false},
      {"an unsubscription from one", R"({"jsonrpc":"2.0","id":1,"method":"unsubscribe"})", -32601,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingClient client;
    client.notifications = c.takes_notifications;
    request(client, c.line);
    ASSERT_EQ(client.lines.size(), 1u);
    EXPECT_EQ(client.lines[0]["error"]["code"], c.code) << client.lines[0];
  }
  run_for(milliseconds(100));
  EXPECT_TRUE(messages().empty());
}

// A message the server never confirms while it answers others is given up
// and answered with its error and its sends.
TEST_F(DaemonTest, AMessageNeverConfirmedIsAnsweredWithAnError) {
  start();
  servers->servers[0]->ignore = [](const Bytes& d) {
    return test::command_of(d) == client_cmd::send_message && test::recipient_of(d) == 100002;
  };
  RecordingClient client;
  request(client, R"({"jsonrpc":"2.0","id":1,"method":"send","params":{"to":100002,"text":"lost"}})");
  run_for(milliseconds(100));
  request(client, R"({"jsonrpc":"2.0","id":2,"method":"send","params":{"to":100001,"text":"kept"}})");
  run_for(seconds(10));

  ASSERT_EQ(client.lines.size(), 2u);
  EXPECT_EQ(client.lines[0]["id"], 2);
  EXPECT_EQ(client.lines[1]["id"], 1);
  EXPECT_EQ(client.lines[1]["error"]["code"], -32004);
  EXPECT_EQ(client.lines[1]["error"]["data"]["attempts"], 8);
}

// What arrives is acknowledged only once kept: handed to a subscriber, or
// saved to the account's inbox; with neither it is declined.
TEST_F(DaemonTest, AnArrivalIsAcknowledgedOnlyWhenASubscriberOrTheInboxTakesIt) {
  struct Case {
    const char* name;
    bool subscriber;
    bool subscriber_full;
    bool inbox;
    bool acknowledged;
  };
  const Case cases[] = {{"a subscriber", true, false, false, true},
                        {"the inbox", false, false, true, true},
                        {"a subscriber whose queue is full", true, true, false, false},
                        {"nobody", false, false, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(1, c.inbox ? std::string("inbox") : std::string());
    RecordingClient client;
    if (c.subscriber) request(client, R"({"jsonrpc":"2.0","id":1,"method":"subscribe"})");
    client.full = c.subscriber_full;
    const std::uint16_t sequence = servers->servers[0]->send(
        server_cmd::online_message,
        test::Fields().le32(1001).le16(message_type::text).text("hello"));
    run_for(milliseconds(100));

    bool acknowledged = false;
    for (const Bytes& d : servers->servers[0]->with_command(client_cmd::ack)) {
      acknowledged |= test::sequence_of(d) == sequence;
    }
    EXPECT_EQ(acknowledged, c.acknowledged);
    const auto arrivals = client.notified("arrival");
    if (c.subscriber && !c.subscriber_full) {
      ASSERT_EQ(arrivals.size(), 1u);
      EXPECT_EQ(arrivals[0]["text"], "hello");
      EXPECT_EQ(arrivals[0]["from"], 1001);
      EXPECT_EQ(arrivals[0]["account"], "4711");
    }
    if (c.inbox) {
      std::ifstream in(dir.file("inbox"));
      const std::string saved((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(saved, "1001\nhello\n");
      std::remove(dir.file("inbox").c_str());
    }
  }
}

// A client that goes away before its answer: the message is still sent and
// confirmed, and nothing is written to it.
TEST_F(DaemonTest, AClientGoneBeforeItsAnswerLeavesTheSendToFinish) {
  start();
  RecordingClient watcher;
  request(watcher, R"({"jsonrpc":"2.0","id":1,"method":"subscribe"})");
  {
    auto client = std::make_unique<RecordingClient>();
    request(*client, R"({"jsonrpc":"2.0","id":1,"method":"send","params":{"to":100001,"text":"x"}})");
    daemon->forget(*client);
  }
  run_for(milliseconds(100));
  EXPECT_EQ(messages().size(), 1u);
  const auto outcomes = watcher.notified("outcome");
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0]["outcome"], "confirmed");
}

// The server goes away and comes back: the account reconnects, says so to
// its subscribers, and sends what was waiting.
TEST_F(DaemonTest, AnAccountReconnectsAndSendsWhatWaited) {
  start();
  RecordingClient client;
  request(client, R"({"jsonrpc":"2.0","id":0,"method":"subscribe"})");
  servers->servers[0]->close();
  request(client, R"({"jsonrpc":"2.0","id":1,"method":"send","params":{"to":100001,"text":"later"}})");
  run_for(seconds(2));
  servers->servers[0]->reopen();
  run_for(seconds(5));

  bool confirmed = false;
  for (const json& j : client.lines) confirmed |= j.contains("id") && j["id"] == 1 && j.contains("result");
  EXPECT_TRUE(confirmed);
  std::vector<std::string> states;
  for (const json& c : client.notified("connection")) states.push_back(c["state"]);
  EXPECT_NE(std::find(states.begin(), states.end(), "reconnecting"), states.end());
  EXPECT_EQ(states.back(), "logged_in");
  RecordingClient asker;
  request(asker, R"({"jsonrpc":"2.0","id":2,"method":"status","params":{"account":"4711"}})");
  ASSERT_EQ(asker.lines[0]["result"]["accounts"].size(), 1u);
  EXPECT_EQ(asker.lines[0]["result"]["accounts"][0]["reconnects"], 1);
}

// A stop: no new sends; what is in flight gets its bound, then is answered
// with shutting_down, and the account logs out.
TEST_F(DaemonTest, AStopAnswersWhatIsLeftOnceItsBoundHasPassed) {
  start();
  servers->servers[0]->ignore = [](const Bytes& d) {
    return test::command_of(d) == client_cmd::send_message;
  };
  RecordingClient client;
  request(client, R"({"jsonrpc":"2.0","id":1,"method":"send","params":{"to":100001,"text":"x"}})");
  run_for(milliseconds(100));
  daemon->begin_shutdown();
  request(client, R"({"jsonrpc":"2.0","id":2,"method":"send","params":{"to":100001,"text":"y"}})");
  ASSERT_EQ(client.lines.size(), 1u);
  EXPECT_EQ(client.lines[0]["error"]["code"], -32005);
  EXPECT_FALSE(daemon->shutdown_complete());
  run_for(kShutdownBound);
  EXPECT_TRUE(daemon->shutdown_complete());
  daemon->finish();
  ASSERT_EQ(client.lines.size(), 2u);
  EXPECT_EQ(client.lines[1]["id"], 1);
  EXPECT_EQ(client.lines[1]["error"]["code"], -32005);
  EXPECT_GE(client.lines[1]["error"]["data"]["attempts"], 1);
}

// --- The HTTP front's event stream ------------------------------------------------

// A real socket to the front, which the test reads only when it chooses.
class StreamReader {
 public:
  StreamReader(const std::string& where, const std::string& request) {
    const std::size_t colon = where.rfind(':');
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(where.substr(colon + 1))));
    inet_pton(AF_INET, where.substr(0, colon).c_str(), &address.sin_addr);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A small window, so that the front's own queue fills soon.
    const int small = 2048;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ADD_FAILURE() << "connect: " << std::strerror(errno);
    }
    EXPECT_EQ(write(fd_, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  }
  ~StreamReader() { close(fd_); }
  // Reads what has come, waiting up to `wait` for it; false at the end.
  bool read_some(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
    char buffer[65536];
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n <= 0) return false;
    got.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  std::string got;

 private:
  int fd_ = -1;
};

// An event stream whose reader stops reading: arrivals are taken while it
// keeps up and declined once it has something waiting, so that what it
// was said to have is what it gets; other notifications queue up to its
// bound, and the one beyond cuts it with a notice.
TEST_F(DaemonTest, AnEventStreamNotReadTakesNoMoreArrivalsAndIsCutAtItsBound) {
  start();
  constexpr std::size_t kBound = 4096;
  HttpServer http(parse_http_address("0"), "0123456789abcdef", 4, *daemon, servers->clock(), kBound);
  // HTTP/1.0: the stream is the body as it is, up to the connection's end.
  StreamReader reader(http.where(),
                      "GET /api/v1/events HTTP/1.0\r\nAuthorization: Bearer 0123456789abcdef\r\n\r\n");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (reader.got.find(": subscribed") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    http.run();
    reader.read_some(std::chrono::milliseconds(10));
  }
  ASSERT_NE(reader.got.find(": subscribed"), std::string::npos) << reader.got;

  // Arrivals the reader does not read, until one is not taken.
  ScriptedServer& server = *servers->servers[0];
  const auto send_arrival = [&](const std::string& text) {
    return server.send(server_cmd::online_message,
                       test::Fields().le32(1001).le16(message_type::text).text(text));
  };
  // Whether the program acknowledged `sequence` among what came since the
  // last look.
  std::size_t scanned = server.received.size();
  const auto acknowledged_now = [&](std::uint16_t sequence) {
    bool found = false;
    for (; scanned < server.received.size(); ++scanned) {
      const Bytes& d = server.received[scanned];
      found |= test::command_of(d) == client_cmd::ack && test::sequence_of(d) == sequence;
    }
    return found;
  };
  std::size_t acknowledged = 0;
  bool declined = false;
  for (int i = 0; i < 20000 && !declined; ++i) {
    const std::uint16_t sequence = send_arrival(std::string(200, 'm') + std::to_string(i));
    run_for(milliseconds(1));
    http.run();
    if (acknowledged_now(sequence)) {
      ++acknowledged;
    } else {
      declined = true;
    }
  }
  ASSERT_TRUE(declined) << "every arrival was taken";
  ASSERT_GT(acknowledged, 0u);

  // Outcomes queue up behind; enough of them overflow the bound.
  RecordingClient sender;
  for (int i = 0; i < 200; ++i) {
    request(sender, R"({"jsonrpc":"2.0","id":1,"method":"send","params":{"to":100001,"text":"x"}})");
    run_for(milliseconds(1));
    http.run();
  }
  ASSERT_EQ(sender.lines.size(), 200u);
  // An arrival after the cut is declined as well.
  const std::uint16_t later = send_arrival("later");
  run_for(milliseconds(1));
  EXPECT_FALSE(acknowledged_now(later));

  // The reader, reading at last, gets exactly the arrivals acknowledged,
  // the outcomes up to the cut, the notice, and the end.
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    http.run();
    if (!reader.read_some(std::chrono::milliseconds(10))) break;
  }
  const auto count = [&](const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = reader.got.find(what); at != std::string::npos;
         at = reader.got.find(what, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count("\"method\":\"arrival\""), acknowledged);
  EXPECT_GT(count("\"method\":\"outcome\""), 0u);
  EXPECT_LT(count("\"method\":\"outcome\""), 200u);
  const std::size_t notice = reader.got.rfind("data: {\"error\":{\"code\":-32002");
  ASSERT_NE(notice, std::string::npos)
      << reader.got.substr(reader.got.size() - std::min<std::size_t>(300, reader.got.size()));
  EXPECT_EQ(reader.got.find("\n\n", notice), reader.got.size() - 2);
  EXPECT_EQ(http.exchanges(), 0u);
}

}  // namespace
}  // namespace dovetel::daemon
