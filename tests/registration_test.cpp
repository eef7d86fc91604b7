// Registration: the request byte for byte, the wait for the new UIN with its
// repeats (on a clock that skips the waits), and a round trip through the
// real server.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dovetel/client.hpp"
#include "dovetel/session.hpp"
#include "support/hook_recorder.hpp"
#include "support/server_process.hpp"
#include "support/session_fixture.hpp"
#include "support/skip_ahead_clock.hpp"

namespace dovetel::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// 123456789 is 15 cd 5b 07 on the wire; the request must not carry it.
constexpr Uin kOwnUin = 123456789;
constexpr Uin kOldUin = 4242;
constexpr const char* kNoReplyLine = "No reply to the registration after 4 requests\n";

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes chars(const std::string& text) { return Bytes(text.begin(), text.end()); }

class RegistrationRequest : public ConnectedTest {
 protected:
  void SetUp() override {
    ConnectedTest::SetUp();
    init_session(kOwnUin, "ignored");
  }
};

struct RequestCase {
  const char* name;
  std::string password;
  std::uint16_t sequence;
  Bytes expected;
  std::uint16_t sequence_after;
};

TEST_F(RegistrationRequest, ByteForByte) {
  const std::string longest(996, 'p');
  const RequestCase cases[] = {
      {"eight characters, no zero byte, no own UIN", "secret12", 7,
       hex("02 00 fc 03 07 00 02 00 08 00 73 65 63 72 65 74 31 32 72 00 00 00 00 00 00 00"), 8},
      {"empty password", "", 7, hex("02 00 fc 03 07 00 02 00 00 00 72 00 00 00 00 00 00 00"), 8},
      {"counter at 65535 wraps to 0", "ab", 65535,
       hex("02 00 fc 03 ff ff 02 00 02 00 61 62 72 00 00 00 00 00 00 00"), 0},
      {"996 characters fill the largest relayed datagram", longest, 7,
       concat(concat(hex("02 00 fc 03 07 00 02 00 e4 03"), chars(longest)),
              hex("72 00 00 00 00 00 00 00")),
       8},
  };
  capture_logs(4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    session.sequence = c.sequence;
    EXPECT_EQ(send_registration(c.password.c_str()), static_cast<ssize_t>(c.expected.size()));
    EXPECT_EQ(peer.queued(), std::vector<Bytes>{c.expected});
    EXPECT_EQ(session.sequence, c.sequence_after);
    EXPECT_TRUE(logs.empty());
  }
}

struct RefusalCase {
  const char* name;
  std::optional<std::string> password;
  const char* line;
};

TEST_F(RegistrationRequest, RefusesWhatItCannotCarryWithoutNamingThePassword) {
  const RefusalCase cases[] = {
      {"997 characters", "S3cr3t" + std::string(991, 'x'),
       "Registration refused: the password is longer than 996 characters\n"},
      {"a length whose low 16 bits would fit", "S3cr3t" + std::string(65540, 'x'),
       "Registration refused: the password is longer than 996 characters\n"},
      {"no password", std::nullopt, "Registration refused: no password set\n"},
  };
  capture_logs(4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    session.sequence = 7;
    EXPECT_EQ(send_registration(c.password ? c.password->c_str() : nullptr), -1);
    EXPECT_EQ(logs, (std::vector<LogLine>{{2, c.line}}));
    for (const auto& line : logs) EXPECT_EQ(line.text.find("S3cr3t"), std::string::npos);
    EXPECT_TRUE(peer.queued().empty());
    EXPECT_EQ(session.sequence, 7);
  }
}

// register_account against a scripted peer, on a clock that skips ahead
// while the session waits: the peer answers from inside the clock's reads,
// so each request is seen at the time it was sent. The session's password
// is "newpass1" and its counter starts at 7.
class RegistrationWait : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    prepare();
  }

  // A fresh session, log, hook record and list of requests, for each case
  // of a table. The clock runs on from case to case.
  void prepare() {
    reset();
    init_session(kOldUin, "newpass1");
    session.sequence = 7;
    logs.clear();
    capture_logs(3);
    hooks.events.clear();
    hooks.install();
    arrivals.clear();
    on_request = nullptr;
    default_session().set_clock(clock.source());
    clock.on_read = [this] {
      for (Bytes& d : peer.queued()) {
        arrivals.push_back({std::move(d), clock.now()});
        if (on_request) on_request(arrivals.size());
      }
    };
  }

  // The request as it must arrive under the given sequence number.
  static Bytes request(std::uint16_t sequence) {
    Bytes r = hex("02 00 fc 03 00 00 02 00 08 00 6e 65 77 70 61 73 73 31 72 00 00 00 00 00 00 00");
    r[4] = static_cast<std::uint8_t>(sequence);
    r[5] = static_cast<std::uint8_t>(sequence >> 8);
    return r;
  }

  static std::vector<Bytes> requests(std::uint16_t first, int count) {
    std::vector<Bytes> all;
    for (int i = 0; i < count; ++i) all.push_back(request(static_cast<std::uint16_t>(first + i)));
    return all;
  }

  RegistrationResult run() {
    const Clock::time_point start = clock.now();
    const RegistrationResult result = register_account("127.0.0.1", peer.port());
    elapsed = clock.now() - start;
    return result;
  }

  std::vector<Bytes> received() const {
    std::vector<Bytes> got;
    for (const auto& a : arrivals) got.push_back(a.datagram);
    return got;
  }

  // The time between each request and the next.
  std::vector<Clock::duration> gaps() const {
    std::vector<Clock::duration> all;
    for (std::size_t i = 1; i < arrivals.size(); ++i)
      all.push_back(arrivals[i].at - arrivals[i - 1].at);
    return all;
  }

  static std::vector<Clock::duration> gaps_of_the_interval(int requests) {
    return std::vector<Clock::duration>(static_cast<std::size_t>(requests - 1), milliseconds(2500));
  }

  bool seen_untouched() const {
    return std::all_of(session.seen_sequences.begin(), session.seen_sequences.end(),
                       [](std::uint8_t b) { return b == 0; });
  }

  struct Arrival {
    Bytes datagram;
    Clock::time_point at;
  };

  LoopbackPeer peer;
  HookRecorder hooks;
  SkipAheadClock clock{default_session()};
  std::vector<Arrival> arrivals;
  // Runs as the peer takes the nth request (1-based).
  std::function<void(std::size_t n)> on_request;
  Clock::duration elapsed{0};
};

struct AnswerCase {
  const char* name;
  int answer_at;  // the request (1-based) the peer answers
  std::vector<const char*> replies;
  Uin uin;
  std::vector<const char*> first_replies = {};  // sent after the first request
};

TEST_F(RegistrationWait, StoresTheNewUinFromTheAnswerAndDropsEverythingElse) {
  const AnswerCase cases[] = {
      {"an acknowledgement and another command come first and are dropped unanswered",
       1,
       {"02 00 0a 00 07 00", "02 00 1c 02 05 00", "02 00 46 00 09 00 00 00 15 cd 5b 07"},
       0x075BCD15},
      {"an answer too short for its UIN is no answer; the next request's whole answer counts",
       2,
       {"02 00 46 00 00 00 00 00 2a 00 00 00"},
       42,
       {"02 00 0a 00 07 00 00 00 aa bb cc dd", "02 00 46 00 00 00 00 00 15 cd"}},
      {"only the third request is answered", 3, {"02 00 46 00 00 00 00 00 2a 00 00 00"}, 42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prepare();
    on_request = [&](std::size_t n) {
      if (n == 1) {
        for (const char* reply : c.first_replies) peer.send(hex(reply));
      }
      if (n == static_cast<std::size_t>(c.answer_at)) {
        for (const char* reply : c.replies) peer.send(hex(reply));
      }
    };
    const RegistrationResult result = run();

    EXPECT_EQ(result, RegistrationResult::registered);
    EXPECT_EQ(session.own_uin, c.uin);
    // Each repeat follows a whole wait without an answer; nothing
    // acknowledged, nothing else sent, nothing reported.
    for (Bytes& d : peer.queued()) arrivals.push_back({std::move(d), clock.now()});
    EXPECT_EQ(received(), requests(7, c.answer_at));
    EXPECT_EQ(gaps(), gaps_of_the_interval(c.answer_at));
    EXPECT_EQ(session.sequence, 7 + c.answer_at);
    EXPECT_TRUE(logs.empty());
    EXPECT_TRUE(hooks.events.empty());
    EXPECT_TRUE(seen_untouched());
  }
}

// The defaults: four requests 2.5 s apart, and the give-up a whole wait
// after the last.
TEST_F(RegistrationWait, GivesUpAfterFourUnansweredRequests) {
  EXPECT_EQ(run(), RegistrationResult::no_reply);
  EXPECT_EQ(elapsed, std::chrono::seconds(10));
  for (Bytes& d : peer.queued()) arrivals.push_back({std::move(d), clock.now()});
  EXPECT_EQ(received(), requests(7, 4));
  EXPECT_EQ(gaps(), gaps_of_the_interval(4));
  EXPECT_EQ(session.sequence, 11);
  EXPECT_EQ(session.own_uin, kOldUin);
  EXPECT_EQ(logs, (std::vector<LogLine>{{1, kNoReplyLine}}));
  EXPECT_TRUE(hooks.events.empty());
  EXPECT_TRUE(seen_untouched());
}

// Datagrams that are not the answer do not stretch the waits: a peer that
// talks every 300 ms still sees four requests 2.5 s apart.
TEST_F(RegistrationWait, ChatterDoesNotExtendTheWait) {
  int chatter = 0;
  clock.every(milliseconds(300), [&] {
    if (arrivals.empty()) return;
    peer.send(hex("02 00 0a 00 07 00"));
    ++chatter;
  });
  const RegistrationResult result = run();

  EXPECT_EQ(result, RegistrationResult::no_reply);
  EXPECT_EQ(elapsed, std::chrono::seconds(10));
  EXPECT_EQ(chatter, 33) << "a datagram every 300 ms of the 10 s";
  for (Bytes& d : peer.queued()) arrivals.push_back({std::move(d), clock.now()});
  EXPECT_EQ(received(), requests(7, 4));
  EXPECT_EQ(gaps(), gaps_of_the_interval(4));
  EXPECT_EQ(session.own_uin, kOldUin);
  EXPECT_EQ(logs, (std::vector<LogLine>{{1, kNoReplyLine}}));
}

// With nobody listening every request comes back as a failed read; those are
// no answer, and they neither end the waits early nor make them endless.
TEST_F(RegistrationWait, FailedReadsAreNoAnswer) {
  peer.close();
  EXPECT_EQ(run(), RegistrationResult::no_reply);
  EXPECT_EQ(elapsed, std::chrono::seconds(10));
  EXPECT_EQ(session.sequence, 11);
  EXPECT_EQ(session.own_uin, kOldUin);
  EXPECT_EQ(logs, (std::vector<LogLine>{{1, kNoReplyLine}}));
}

TEST_F(RegistrationWait, ARefusedPasswordIsNotWaitedFor) {
  const std::optional<std::string> passwords[] = {"S3cr3t" + std::string(991, 'x'), std::nullopt};
  for (const auto& password : passwords) {
    SCOPED_TRACE(password ? "997 characters" : "no password");
    logs.clear();
    init_session(kOldUin, password ? password->c_str() : nullptr);
    EXPECT_EQ(run(), RegistrationResult::no_reply);
    EXPECT_EQ(elapsed, Clock::duration::zero());
    EXPECT_TRUE(arrivals.empty());
    EXPECT_TRUE(peer.queued().empty());
    EXPECT_EQ(session.sequence, 7);
    EXPECT_EQ(session.own_uin, kOldUin);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].level, 2);
    EXPECT_EQ(logs[0].text.find("S3cr3t"), std::string::npos);
  }
}

// A session object waits on the clock it was given, as its deadlines are
// set on it: the requests go out 2.5 s apart on that clock until the answer
// or the give-up after the fourth.
struct ObjectCase {
  const char* name;
  int answer_at;  // 0: never
  std::error_code error;
  Uin uin;
  int requests;
  // When the wait ends, from the first request; an answer's is not pinned,
  // as the clock may move on while the session handles it.
  std::optional<Clock::duration> give_up;
};

TEST(SessionRegistration, WaitsOnTheSessionsClock) {
  const ObjectCase cases[] = {
      {"the second request answered", 2, {}, 42, 2, std::nullopt},
      {"none answered", 0, make_error_code(errc::no_reply), 0, 4, std::chrono::seconds(10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPeer peer;
    Session s;
    SkipAheadClock clock(s);
    s.set_clock(clock.source());
    s.set_credentials(0, "newpass1");
    std::vector<Clock::time_point> sent;
    clock.on_read = [&] {
      for (const Bytes& d : peer.queued()) {
        EXPECT_TRUE(d.size() > 4 && Bytes(d.begin(), d.begin() + 4) == hex("02 00 fc 03"))
            << "a registration request";
        sent.push_back(clock.now());
        if (static_cast<int>(sent.size()) == c.answer_at) {
          peer.send(hex("02 00 46 00 00 00 00 00 2a 00 00 00"));
        }
      }
    };
    const RegistrationOutcome r = s.register_account("127.0.0.1", peer.port());
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.uin, c.uin);
    if (c.give_up) {
      EXPECT_EQ(clock.elapsed(), *c.give_up);
    }
    ASSERT_EQ(static_cast<int>(sent.size()), c.requests);
    for (std::size_t i = 1; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i] - sent[i - 1], milliseconds(2500)) << "request " << i + 1;
    }
    s.disconnect();
    s.set_clock(nullptr);
  }
}

using RegistrationDeathTest = SessionTest;

TEST_F(RegistrationDeathTest, AConnectionFailureEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // stdout goes to stderr, where the death test looks; log_level stays 0, so
  // the line cannot have come through on_log.
  EXPECT_EXIT(
      {
        std::fflush(stdout);
        dup2(2, 1);
        register_account("", 4000);
      },
      ::testing::ExitedWithCode(1), ::testing::Eq(std::string("Couldn't establish connection\n")));
}

// Against the real server.
class RegistrationServer : public SessionTest {
 protected:
  ServerProcess server;
};

TEST_F(RegistrationServer, TheNewAccountLogsInWithThePassword) {
  server.start({"--allow-registration"});
  capture_logs(4);
  init_session(0, "newpass1");
  ASSERT_EQ(register_account("127.0.0.1", server.port()), RegistrationResult::registered);
  EXPECT_NE(session.own_uin, 0u);

  bool logged_in = false;
  session.hooks.on_logged_in = [&] { logged_in = true; };
  ASSERT_GT(login(kStatusOnline), 0);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!logged_in && session.udp_open && Clock::now() < deadline) {
    pollfd ready{get_socket(), POLLIN, 0};
    if (poll(&ready, 1, 100) == 1) process_incoming();
  }
  EXPECT_TRUE(logged_in);
  for (const auto& line : logs) EXPECT_EQ(line.text.find("newpass1"), std::string::npos);
}

// The waits pass on a clock that skips ahead, but only once the server has
// turned down every request sent so far: whatever it sent back has arrived.
TEST_F(RegistrationServer, NoAnswerWhenTheServerDoesNotRegister) {
  server.start();
  capture_logs(3);
  init_session(kOldUin, "newpass1");
  SkipAheadClock clock(default_session());
  clock.before_skip = [&] {
    server.wait_for_output("not enabled", 5000, static_cast<std::size_t>(clock.skips() + 1));
  };
  default_session().set_clock(clock.source());
  EXPECT_EQ(register_account("127.0.0.1", server.port()), RegistrationResult::no_reply);
  default_session().set_clock(nullptr);
  EXPECT_EQ(session.own_uin, kOldUin);
  EXPECT_EQ(logs, (std::vector<LogLine>{{1, kNoReplyLine}}));
  EXPECT_TRUE(server.wait_for_output("not enabled", 1000, 4));
}

}  // namespace
}  // namespace dovetel::test
