// dovetel-server under pressure, as a child process on real sockets: a
// flood of wrong-password logins, a kill in the middle of a stream of
// messages, a full mailbox, and a login from an address that never
// acknowledges what it is sent.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dovetel/protocol.hpp"
#include "dovetel/wire.hpp"
#include "support/raw_client.hpp"
#include "support/server_packet.hpp"
#include "support/loopback_socket.hpp"
#include "support/server_process.hpp"
#include "support/text_search.hpp"

namespace dovetel::test {
namespace {

using Uin = std::uint32_t;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr const char* kAlicePassword = "alice-pass";
constexpr const char* kBobPassword = "bob-pass";

std::string u(Uin uin) { return std::to_string(uin); }

// The texts of the stored messages a client received, each server packet
// counted once however often it was sent (a resend carries the number it
// was first sent under).
std::vector<std::string> stored_texts(const RawClient& client) {
  std::vector<std::string> texts;
  std::set<std::uint16_t> numbers;
  for (const Bytes& p : client.received_with(server_cmd::stored_message)) {
    if (numbers.insert(sequence_of(p)).second) texts.push_back(stored_text(p));
  }
  return texts;
}

// Whether a line of the log holds first and, after it, then.
bool has_line(const std::string& log, const std::string& first, const std::string& then) {
  for (std::size_t at = log.find(first); at != std::string::npos; at = log.find(first, at + 1)) {
    const std::size_t end = log.find('\n', at);
    const std::size_t found = log.find(then, at + first.size());
    if (found != std::string::npos && (end == std::string::npos || found < end)) return true;
  }
  return false;
}

std::vector<std::string> numbered(const std::string& prefix, int count) {
  std::vector<std::string> texts;
  for (int i = 1; i <= count; ++i) texts.push_back(prefix + " " + std::to_string(i));
  return texts;
}

// Messages from one logged-in client to one recipient, each sent once with
// at most `window` waiting for their acknowledgement; one still waiting
// after a second goes again under its number, as a client sends it again.
// The server's log is read as they go, so that it never fills its pipe.
class MessageStream {
 public:
  MessageStream(ServerProcess& server, RawClient& client, Uin recipient,
                std::vector<std::string> texts, std::size_t window)
      : server_(server),
        client_(client),
        recipient_(recipient),
        texts_(std::move(texts)),
        window_(window),
        acked_(texts_.size(), false) {}

  // Sends and takes acknowledgements until every message is acknowledged
  // (true), until stop() holds after an acknowledgement, or until nothing
  // has been acknowledged for idle_ms.
  bool run(const std::function<bool()>& stop = {}, int idle_ms = 10000) {
    auto last_progress = steady_clock::now();
    while (acked_count_ < texts_.size()) {
      while (in_flight_.size() < window_ && next_ < texts_.size()) {
        const std::uint16_t sequence = client_.send(client_cmd::send_message, body(next_));
        in_flight_[sequence] = {next_++, steady_clock::now()};
      }
      const auto now = steady_clock::now();
      for (auto& [sequence, sent] : in_flight_) {
        if (now - sent.at < std::chrono::seconds(1)) continue;
        client_.send_raw(
            client_packet(client_cmd::send_message, sequence, client_.uin(), body(sent.index)));
        sent.at = now;
      }
      client_.wait_for(server_cmd::ack, 200);
      client_.take_queued();
      server_.output();
      if (take_acknowledgements() > 0) {
        last_progress = steady_clock::now();
        if (stop && stop()) return false;
      } else if (steady_clock::now() - last_progress > milliseconds(idle_ms)) {
        return false;
      }
    }
    return true;
  }

  // Takes the acknowledgements that have already arrived: on loopback, all
  // the server sent before it ended.
  void collect() {
    client_.take_queued();
    take_acknowledgements();
  }

  const std::string& text(std::size_t i) const { return texts_[i]; }
  std::size_t size() const { return texts_.size(); }
  bool acked(std::size_t i) const { return acked_[i]; }
  std::size_t acked_count() const { return acked_count_; }

 private:
  struct Sent {
    std::size_t index;
    steady_clock::time_point at;
  };

  Bytes body(std::size_t i) const { return text_message_body(recipient_, texts_[i]); }

  std::size_t take_acknowledgements() {
    std::size_t taken = 0;
    for (; seen_ < client_.received.size(); ++seen_) {
      const Bytes& p = client_.received[seen_];
      if (command_of(p) != server_cmd::ack) continue;
      auto it = in_flight_.find(sequence_of(p));
      if (it == in_flight_.end()) continue;
      acked_[it->second.index] = true;
      ++acked_count_;
      ++taken;
      in_flight_.erase(it);
    }
    return taken;
  }

  ServerProcess& server_;
  RawClient& client_;
  Uin recipient_;
  std::vector<std::string> texts_;
  std::size_t window_;
  std::vector<bool> acked_;
  std::size_t acked_count_ = 0;
  std::size_t next_ = 0;
  std::map<std::uint16_t, Sent> in_flight_;  // by sequence number
  std::size_t seen_ = 0;                     // packets of client_.received looked at
};

// A real server with alice and bob; the log, across restarts, never holds
// a password.
class UnderAttack : public ::testing::Test {
 protected:
  void SetUp() override {
    alice = server.add_account(kAlicePassword, {"--nick", "alice"});
    bob = server.add_account(kBobPassword, {"--nick", "bob"});
  }

  void TearDown() override {
    const std::string log = all_output();
    for (const std::string& secret : forbidden_in_log) {
      EXPECT_EQ(log.find(secret), std::string::npos) << "\"" << secret << "\" reached the log";
    }
  }

  // Everything the server printed, in all its runs.
  std::string all_output() { return earlier_runs + server.output(); }

  // Starts the server again, after it ended, on the same state directory
  // (and another port).
  void restart() {
    earlier_runs += server.output();
    server.start();
  }

  // Logs in from a new client and receives until x2 has come, answering
  // everything; a failure of the test when that does not happen.
  std::unique_ptr<RawClient> log_in_for_mailbox(Uin uin, const char* password,
                                                int timeout_ms = 10000) {
    auto client = std::make_unique<RawClient>(server.port(), uin);
    if (!client->login(password) || !client->wait_for(server_cmd::x2, timeout_ms)) {
      ADD_FAILURE() << uin << " did not get the end of the stored messages\n" << server.output();
    }
    return client;
  }

  ServerProcess server;
  Uin alice = 0;
  Uin bob = 0;
  std::string earlier_runs;
  std::vector<std::string> forbidden_in_log = {kAlicePassword, kBobPassword};
};

// Wrong-password logins from several source ports of one address, for a
// list of UINs in turn, at a steady rate on a thread of their own; it
// counts what it sent and what came back.
class LoginFlood {
 public:
  LoginFlood(std::uint16_t server_port, std::vector<Uin> uins, std::string password, int sockets,
             int per_second)
      : uins_(std::move(uins)), password_(std::move(password)), per_second_(per_second) {
    for (int i = 0; i < sockets; ++i) {
      LoopbackSocket& s = sockets_.emplace_back();
      s.connect_to(server_port);
      fds_.push_back(s.fd());
      ports_.push_back(s.port());
    }
  }
  ~LoginFlood() { finish(); }

  void start() {
    begun_ = steady_clock::now();
    thread_ = std::thread([this] { flood(); });
  }
  // Stops sending, and takes the replies already queued.
  void finish() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    ended_ = steady_clock::now();
    take_replies();
  }

  // Counts the replies queued at the sockets, without waiting for more.
  void take_replies() {
    std::uint8_t buffer[2048];
    for (const int fd : fds_) {
      while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) ++replies_;
    }
  }

  // "127.0.0.1:PORT" of each socket, as the server's log names them.
  std::set<std::string> endpoints() const {
    std::set<std::string> out;
    for (const std::uint16_t port : ports_) out.insert("127.0.0.1:" + std::to_string(port));
    return out;
  }

  std::size_t sent() const { return sent_; }
  std::size_t replies() const { return replies_; }
  double seconds() const { return std::chrono::duration<double>(ended_ - begun_).count(); }

 private:
  void flood() {
    const auto interval = std::chrono::microseconds(1000000 / per_second_);
    auto next = steady_clock::now();
    for (std::size_t i = 0; !stop_; ++i) {
      const Uin uin = uins_[i % uins_.size()];
      const int fd = fds_[i % fds_.size()];
      // Each login under a number of its own: new work, not a copy.
      const auto sequence = static_cast<std::uint16_t>(2 * i + 1);
      const Bytes login = client_packet(client_cmd::login, sequence, uin,
                                        login_body(ports_[i % fds_.size()], password_, 0,
                                                   static_cast<std::uint16_t>(sequence + 1)));
      if (::send(fd, login.data(), login.size(), 0) == static_cast<ssize_t>(login.size())) {
        ++sent_;
      }
      take_replies();
      next += interval;
      std::this_thread::sleep_until(next);
    }
  }

  std::vector<LoopbackSocket> sockets_;
  std::vector<int> fds_;              // of sockets_
  std::vector<std::uint16_t> ports_;  // host order
  std::vector<Uin> uins_;
  std::string password_;
  int per_second_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> sent_{0};
  std::atomic<std::size_t> replies_{0};
  steady_clock::time_point begun_;
  steady_clock::time_point ended_;
};

// How many logins from these endpoints the log shows settled: checked and
// refused, refused without a check, asked to show the address first, or
// dropped behind a check of the address under way. Once all the logins
// sent are, nothing more is coming for them but what the server sends at
// once.
std::size_t settled_logins(const std::string& log, const std::set<std::string>& endpoints) {
  static const char* const kOutcomes[] = {
      " refused: unknown UIN or wrong password", " refused without a check",
      " waits until the address answers", ", which waits for its login's check"};
  std::size_t settled = 0;
  for (std::size_t begin = 0, end; begin < log.size(); begin = end + 1) {
    end = log.find('\n', begin);
    if (end == std::string::npos) end = log.size();
    const std::string_view line(log.data() + begin, end - begin);
    const std::size_t at = line.find("127.0.0.1:");
    if (at == std::string_view::npos) continue;
    std::size_t port_end = at + 10;
    while (port_end < line.size() && line[port_end] >= '0' && line[port_end] <= '9') ++port_end;
    if (endpoints.count(std::string(line.substr(at, port_end - at))) == 0) continue;
    for (const char* outcome : kOutcomes) {
      if (line.find(outcome) != std::string_view::npos) {
        ++settled;
        break;
      }
    }
  }
  return settled;
}

// The attacker got back at most what the default login limits allow.
void expect_few_replies(const LoginFlood& flood) {
  // All the attacker's ports share one address, whose logins the default
  // --logins-per-address 5:20 lets through at most 20 at once and 5 a
  // second after that; each login let through draws at most two datagrams
  // (its acknowledgement, and the forced disconnect after the check). The
  // rest are dropped unanswered.
  constexpr double kAddressRate = 5;
  constexpr double kAddressBurst = 20;
  const double allowed = kAddressBurst + kAddressRate * flood.seconds() + 1;
  EXPECT_LE(static_cast<double>(flood.replies()), 2 * allowed)
      << flood.sent() << " logins sent in " << flood.seconds() << " s";
}

struct FloodCase {
  const char* name;
  std::vector<std::string> options;
  // The default login limits apply: the attacker's logins beyond them are
  // dropped unanswered.
  bool default_limits;
  friend void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }
};

class WrongPasswordFlood : public UnderAttack, public ::testing::WithParamInterface<FloodCase> {};

// While a few hundred wrong-password logins a second arrive from several
// ports, for bob's UIN and for one nobody has, bob's logged-in client gets
// every keep-alive acknowledged and his session stays, and the password
// guesses never reach the log. Under the default limits the attacker gets
// next to nothing back. Without limits every login reaches the password
// checks, and only their being done off the loop keeps bob served.
TEST_P(WrongPasswordFlood, NeitherStallsOthersNorDrawsReplies) {
  server.start(GetParam().options);
  RawClient honest(server.port(), bob);
  ASSERT_TRUE(honest.login(kBobPassword));
  ASSERT_TRUE(honest.wait_for(server_cmd::x2));
  // Alice logs in before the flood: her logins come from the same address
  // as the attacker's, whose login allowance the flood uses up.
  RawClient sender(server.port(), alice);
  ASSERT_TRUE(sender.login(kAlicePassword));
  ASSERT_TRUE(sender.wait_for(server_cmd::x2));

  const std::string guess = "not-bobs-password";
  forbidden_in_log.push_back(guess);
  const Uin nobody = bob + 1000;
  LoginFlood flood(server.port(), {bob, nobody}, guess, 4, 400);
  flood.start();

  // A keep-alive every 25 ms while the flood goes on, until it has sent
  // 400 logins; the server's log is read meanwhile: a full pipe would stall
  // it.
  std::set<std::uint16_t> waiting;
  int keep_alives = 0;
  for (auto next = steady_clock::now(); keep_alives < 40 || flood.sent() < 400;) {
    waiting.insert(honest.send(client_cmd::keep_alive));
    ++keep_alives;
    next += milliseconds(25);
    while (steady_clock::now() < next) {
      honest.wait_for(server_cmd::ack, static_cast<int>(std::chrono::duration_cast<milliseconds>(
                                                            next - steady_clock::now())
                                                            .count()) +
                                           1);
    }
    server.output();
  }
  const auto acknowledged = [&] {
    for (const Bytes& p : honest.received_with(server_cmd::ack)) waiting.erase(sequence_of(p));
    return waiting.empty();
  };
  const auto deadline = steady_clock::now() + std::chrono::seconds(20);
  while (!acknowledged() && steady_clock::now() < deadline) {
    honest.wait_for(server_cmd::ack, 100);
    server.output();
  }
  flood.finish();
  // Replies are counted only under the limits; without them the checks
  // queued meanwhile go on answering for seconds, and are not waited for.
  if (GetParam().default_limits) {
    const auto until = steady_clock::now() + std::chrono::seconds(20);
    while (settled_logins(server.output(), flood.endpoints()) < flood.sent() &&
           steady_clock::now() < until) {
      server.await_output(100);
    }
    EXPECT_EQ(settled_logins(server.output(), flood.endpoints()), flood.sent());
    // Everything sent for them was sent before the answer to a later
    // datagram.
    ASSERT_TRUE(server.sync());
    flood.take_replies();
  }
  EXPECT_TRUE(waiting.empty()) << waiting.size() << " of " << keep_alives
                               << " keep-alives never acknowledged";

  // The flood was one: several hundred logins, and the server checked the
  // passwords of some.
  EXPECT_GE(flood.sent(), 400u);
  const std::string log = server.output();
  EXPECT_TRUE(has_line(
      log, "login of " + u(bob) + " from 127.0.0.1:", " refused: unknown UIN or wrong password"));
  EXPECT_TRUE(has_line(log, "login of " + u(nobody) + " from 127.0.0.1:",
                       " refused: unknown UIN or wrong password"));
  if (GetParam().default_limits) {
    EXPECT_TRUE(has_line(log, "login of ", " refused without a check: too many attempts"));
    expect_few_replies(flood);
  }

  // Bob's session is still his: a message to him arrives online.
  sender.send_text(bob, "after the flood");
  const auto message = honest.wait_for(server_cmd::online_message, 10000);
  ASSERT_TRUE(message.has_value()) << server.output();
  EXPECT_EQ(read_le32(message->data() + 6), alice);
}

INSTANTIATE_TEST_SUITE_P(Server, WrongPasswordFlood,
                         ::testing::Values(FloodCase{"DefaultLimits", {}, true},
                                           FloodCase{"NoLoginLimits",
                                                     {"--logins-per-address", "0",
                                                      "--logins-per-uin", "0"},
                                                     false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Alice sends 300 messages to bob, who is offline, up to 32 at a time; the
// server is killed with SIGKILL after about half are acknowledged, while
// more are on their way. After a restart bob gets every message that was
// acknowledged, each once.
TEST_F(UnderAttack, NoAcknowledgedMessageIsLostWhenTheServerIsKilled) {
  server.start();
  RawClient a(server.port(), alice);
  ASSERT_TRUE(a.login(kAlicePassword));
  ASSERT_TRUE(a.wait_for(server_cmd::x2));
  MessageStream stream(server, a, bob, numbered("before the kill", 300), 32);
  // Stopped at the 150th acknowledgement, with more messages in flight.
  EXPECT_FALSE(stream.run([&] { return stream.acked_count() >= 150; }));
  server.kill();
  // Acknowledgements already on their way before the kill count too.
  stream.collect();
  ASSERT_GE(stream.acked_count(), 150u);
  ASSERT_LT(stream.acked_count(), stream.size());
  restart();

  const auto b = log_in_for_mailbox(bob, kBobPassword);
  const std::vector<std::string> got = stored_texts(*b);
  std::map<std::string, int> times;
  for (const std::string& text : got) ++times[text];
  std::size_t lost = 0;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    const int n = times.count(stream.text(i)) ? times[stream.text(i)] : 0;
    EXPECT_LE(n, 1) << stream.text(i) << " stored more than once";
    if (stream.acked(i) && n == 0) ++lost;
  }
  EXPECT_EQ(lost, 0u) << "of " << stream.acked_count() << " acknowledged messages";
  EXPECT_EQ(got.size(), times.size());
  EXPECT_GE(got.size(), stream.acked_count());
}

// Bob is online but acknowledges nothing, so alice's messages to him are in
// flight, relayed and not yet delivered, when the server is killed. Every one
// that alice had acknowledged reaches bob after a restart, each once.
TEST_F(UnderAttack, NoAcknowledgedOnlineMessageIsLostWhenTheServerIsKilled) {
  server.start();
  const auto bob_client = log_in_for_mailbox(bob, kBobPassword);
  RawClient& b = *bob_client;
  b.auto_ack = false;  // bob acknowledges nothing more
  const auto alice_client = log_in_for_mailbox(alice, kAlicePassword);
  RawClient& a = *alice_client;
  MessageStream stream(server, a, bob, numbered("online before the kill", 30), 32);
  ASSERT_TRUE(stream.run()) << server.output();
  ASSERT_TRUE(server.wait_for_output("to " + u(bob) + " delivered online", 5000, 30));
  ASSERT_TRUE(b.wait_for(server_cmd::online_message));
  server.kill();
  restart();

  const auto again = log_in_for_mailbox(bob, kBobPassword);
  std::vector<std::string> got = stored_texts(*again);
  std::sort(got.begin(), got.end());
  std::vector<std::string> sent = numbered("online before the kill", 30);
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(got, sent);
}

// A message relayed to a recipient online counts against its mailbox until
// the recipient has it: with a quota of 3 and bob acknowledging nothing,
// alice's fourth message is refused and not acknowledged. Once bob acknowledges
// what he was sent, there is room again.
TEST_F(UnderAttack, TheQuotaHoldsForMessagesRelayedOnline) {
  server.start({"--mailbox-quota", "3"});
  const auto bob_client = log_in_for_mailbox(bob, kBobPassword);
  RawClient& b = *bob_client;
  b.auto_ack = false;  // bob acknowledges nothing more
  const auto alice_client = log_in_for_mailbox(alice, kAlicePassword);
  RawClient& a = *alice_client;
  MessageStream first(server, a, bob, numbered("held", 3), 32);
  ASSERT_TRUE(first.run()) << server.output();
  const std::uint16_t over =
      a.send(client_cmd::send_message, text_message_body(bob, "over the quota"));
  ASSERT_TRUE(server.wait_for_output(
      "message from " + u(alice) + " to " + u(bob) + " refused: the mailbox holds 3 messages"))
      << server.output();
  // A wrong acknowledgement would come before the answer to a's keep-alive.
  ASSERT_TRUE(a.sync());
  for (const Bytes& p : a.received_with(server_cmd::ack)) EXPECT_NE(sequence_of(p), over);

  // Bob acknowledges the three online messages: they are deleted, and the
  // refused message, sent again, is taken.
  const auto relayed = [&b] {
    std::set<std::uint16_t> numbers;
    for (const Bytes& p : b.received_with(server_cmd::online_message)) {
      numbers.insert(sequence_of(p));
    }
    return numbers;
  };
  EXPECT_TRUE(b.receive_until([&] { return relayed().size() >= 3; }));
  // Everything relayed to b was sent before the answer to its keep-alive.
  ASSERT_TRUE(b.sync());
  const std::set<std::uint16_t> numbers = relayed();
  EXPECT_EQ(numbers.size(), 3u);
  for (const std::uint16_t n : numbers) b.send_raw(client_packet(client_cmd::ack, n, bob));
  // Answered once the server's turn that read the acknowledgements has
  // committed what they deleted.
  ASSERT_TRUE(b.sync());
  MessageStream second(server, a, bob, {"over the quota"}, 32);
  EXPECT_TRUE(second.run()) << server.output();
}

// Bob's right password, sent as a login from alice's address (the socket
// of her client), while bob's mailbox is full of messages: her client
// acknowledges the login reply under her own UIN, which proves nothing for
// bob. Her session stays and gets none of bob's mailbox; a real switch of
// accounts at one address (the new account acknowledging its reply) still
// takes the address.
TEST_F(UnderAttack, ALoginOfAnotherAccountAtABusyAddressWaitsForItsProof) {
  server.start();
  {
    const auto filler = log_in_for_mailbox(alice, kAlicePassword);
    MessageStream stream(server, *filler, bob, numbered("for bob", 20), 32);
    ASSERT_TRUE(stream.run()) << server.output();
  }
  const auto alice_client = log_in_for_mailbox(alice, kAlicePassword);
  RawClient& a = *alice_client;
  a.send_raw(client_packet(client_cmd::login, 900, bob,
                           login_body(a.local_port(), kBobPassword, 0, 901)));
  ASSERT_TRUE(server.wait_for_output("login of " + u(bob) + " from 127.0.0.1:" +
                                     u(a.local_port()) + " waits for its proof"))
      << server.output();
  ASSERT_TRUE(a.wait_for(server_cmd::login_reply));
  // Whatever the login drew was sent before the keep-alive's answer.
  const std::uint16_t alive = a.send(client_cmd::keep_alive);
  bool acknowledged = false;
  a.receive_until([&] {
    for (const Bytes& p : a.received_with(server_cmd::ack)) acknowledged |= sequence_of(p) == alive;
    return acknowledged;
  });
  EXPECT_TRUE(acknowledged) << server.output();
  EXPECT_TRUE(a.received_with(server_cmd::stored_message).empty());
  EXPECT_EQ(server.output().find("session of " + u(alice) + " at "), std::string::npos)
      << server.output();
  EXPECT_EQ(server.output().find(u(alice) + " logged out"), std::string::npos);

  // Bob's client at that address acknowledges his reply: now it is his.
  const std::uint16_t reply = sequence_of(a.received_with(server_cmd::login_reply).back());
  a.send_raw(client_packet(client_cmd::ack, reply, bob));
  EXPECT_TRUE(server.wait_for_output("session of " + u(alice) + " at 127.0.0.1:" +
                                     u(a.local_port()) + " ended: " + u(bob) + " logged in there"))
      << server.output();
}

// A mailbox of 3: alice's first three messages are stored and acknowledged,
// the fourth and fifth are refused and never acknowledged, not even when
// sent again. Once bob has taken and confirmed his messages, the fourth,
// sent again, is acknowledged, and so is a new one.
TEST_F(UnderAttack, AFullMailboxRefusesMessagesUntilItIsEmptied) {
  server.start({"--mailbox-quota", "3"});
  RawClient a(server.port(), alice);
  ASSERT_TRUE(a.login(kAlicePassword));
  ASSERT_TRUE(a.wait_for(server_cmd::x2));

  const std::vector<std::string> texts = numbered("to the mailbox", 5);
  std::vector<std::uint16_t> numbers;
  for (const std::string& text : texts) {
    numbers.push_back(a.send(client_cmd::send_message, text_message_body(bob, text)));
  }
  const auto acknowledged = [&a](std::uint16_t number) {
    for (const Bytes& p : a.received_with(server_cmd::ack)) {
      if (sequence_of(p) == number) return true;
    }
    return false;
  };
  const auto resend = [&](std::size_t i) {
    a.send_raw(client_packet(client_cmd::send_message, numbers[i], alice,
                             text_message_body(bob, texts[i])));
  };
  const auto wait_until_acknowledged = [&](std::uint16_t number) {
    const auto deadline = steady_clock::now() + std::chrono::seconds(10);
    while (!acknowledged(number) && steady_clock::now() < deadline) {
      a.wait_for(server_cmd::ack, 100);
    }
    return acknowledged(number);
  };
  const std::string refused =
      "message from " + u(alice) + " to " + u(bob) + " refused: the mailbox holds 3 messages";
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(wait_until_acknowledged(numbers[i])) << texts[i];
  ASSERT_TRUE(server.wait_for_output(refused, 10000, 2)) << server.output();
  // A wrong acknowledgement would follow the refusal within the same turn
  // of the server's loop, before the answer to a's keep-alive.
  ASSERT_TRUE(a.sync());
  EXPECT_FALSE(acknowledged(numbers[3]));
  EXPECT_FALSE(acknowledged(numbers[4]));

  resend(3);
  resend(4);
  ASSERT_TRUE(server.wait_for_output(refused, 10000, 4)) << server.output();
  ASSERT_TRUE(a.sync());
  EXPECT_FALSE(acknowledged(numbers[3]));
  EXPECT_FALSE(acknowledged(numbers[4]));

  {
    const auto b = log_in_for_mailbox(bob, kBobPassword);
    EXPECT_EQ(stored_texts(*b), std::vector<std::string>(texts.begin(), texts.begin() + 3));
    b->send(client_cmd::ack_old_messages);
    ASSERT_TRUE(server.wait_for_output(u(bob) + " confirmed 3 stored messages\n"))
        << server.output();
    // Offline again, so that what follows is stored, not delivered.
    b->send(client_cmd::logout, logout_body());
    ASSERT_TRUE(server.wait_for_output(u(bob) + " logged out"));
  }

  resend(3);
  const std::uint16_t fresh =
      a.send(client_cmd::send_message, text_message_body(bob, "room again"));
  EXPECT_TRUE(wait_until_acknowledged(numbers[3]));
  EXPECT_TRUE(wait_until_acknowledged(fresh));
  EXPECT_EQ(occurrences(server.output(), "to " + u(bob) + " stored"), 5u) << server.output();
}

// Bob's mailbox holds 1,000 messages. A login with his password from an
// address that acknowledges nothing gets the login's acknowledgement and
// the login reply (sent again) but none of the mailbox, and no more than
// three times the bytes it sent. A client that does acknowledge then gets
// all 1,000, each once.
TEST_F(UnderAttack, AnAddressThatAcknowledgesNothingGetsNothingOfTheMailbox) {
  // The reply is sent again after 100 ms rather than a second.
  server.start({"--resend-interval", "100"});
  {
    RawClient a(server.port(), alice);
    ASSERT_TRUE(a.login(kAlicePassword));
    ASSERT_TRUE(a.wait_for(server_cmd::x2));
    MessageStream stream(server, a, bob, numbered("in the mailbox", 1000), 32);
    ASSERT_TRUE(stream.run()) << stream.acked_count() << " acknowledged\n" << server.output();
  }

  RawClient silent(server.port(), bob);
  silent.auto_ack = false;
  silent.send_login(kBobPassword);
  const std::size_t bytes_sent =
      client_packet(client_cmd::login, 1, bob, login_body(silent.local_port(), kBobPassword, 0, 2))
          .size();
  // The reply at once and its first resend: a server that sends the
  // mailbox to an unproven address sends it right after the reply, and
  // sends it again with the reply.
  ASSERT_TRUE(silent.wait_for(server_cmd::login_reply));
  ASSERT_TRUE(silent.wait_for(server_cmd::login_reply, 5000));
  // Then the server stops sending there: its bound holds back the next
  // resend, or the reply was sent five times. All it sent is queued at the
  // address once the server has answered a later datagram.
  const std::string at = "127.0.0.1:" + u(silent.local_port());
  const auto stopped = [&] {
    const std::string& log = server.output();
    return log.find("to " + at + ", which has not shown it receives them") !=
               std::string::npos ||
           log.find(at + " never acknowledged packet") != std::string::npos;
  };
  const auto deadline = steady_clock::now() + std::chrono::seconds(10);
  while (!stopped() && steady_clock::now() < deadline) server.await_output(100);
  ASSERT_TRUE(stopped()) << server.output();
  ASSERT_TRUE(server.sync());
  silent.take_queued();
  // Counted as on the wire, with 28 bytes of IPv4 and UDP headers a
  // datagram.
  std::size_t bytes_received = 0;
  for (const Bytes& p : silent.received) bytes_received += 28 + p.size();
  EXPECT_LE(bytes_received, 3 * (28 + bytes_sent)) << silent.received.size() << " datagrams";
  EXPECT_TRUE(silent.received_with(server_cmd::x1).empty());
  EXPECT_TRUE(silent.received_with(server_cmd::stored_message).empty());

  server.output();
  const auto b = log_in_for_mailbox(bob, kBobPassword, 60000);
  std::vector<std::string> got = stored_texts(*b);
  std::vector<std::string> sent = numbered("in the mailbox", 1000);
  std::sort(got.begin(), got.end());
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(got, sent);
  // The silent address got nothing of it meanwhile either.
  silent.take_queued();
  EXPECT_TRUE(silent.received_with(server_cmd::stored_message).empty());
}

}  // namespace
}  // namespace dovetel::test
