// Registration: the request byte for byte, the wait for the new UIN with its
// repeats, and a round trip through the real server.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dovetel/client.hpp"
#include "support/hook_recorder.hpp"
#include "support/server_process.hpp"
#include "support/session_fixture.hpp"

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
    EXPECT_EQ(peer.receive_all(), std::vector<Bytes>{c.expected});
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
    EXPECT_TRUE(peer.receive_all().empty());
    EXPECT_EQ(session.sequence, 7);
  }
}

// register_account against a scripted peer; the session's password is
// "newpass1" and its counter starts at 7.
class RegistrationWait : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    prepare();
  }

  // A fresh session, log and hook record, for each case of a table.
  void prepare() {
    reset();
    init_session(kOldUin, "newpass1");
    session.sequence = 7;
    logs.clear();
    capture_logs(3);
    hooks.events.clear();
    hooks.install();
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
    const auto start = Clock::now();
    const RegistrationResult result = register_account("127.0.0.1", peer.port());
    elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    return result;
  }

  bool seen_untouched() const {
    return std::all_of(session.seen_sequences.begin(), session.seen_sequences.end(),
                       [](std::uint8_t b) { return b == 0; });
  }

  LoopbackPeer peer;
  HookRecorder hooks;
  milliseconds elapsed{0};
};

struct Arrival {
  Bytes datagram;
  Clock::time_point at;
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
    // The peer takes requests until it has answered one (at most four, each
    // awaited for longer than the library waits between them).
    std::vector<Arrival> arrivals;
    std::thread script([&] {
      while (arrivals.size() < 4) {
        auto d = peer.receive(4000);
        if (!d) return;
        arrivals.push_back({std::move(*d), Clock::now()});
        if (arrivals.size() == 1) {
          for (const char* reply : c.first_replies) peer.send(hex(reply));
        }
        if (static_cast<int>(arrivals.size()) == c.answer_at) {
          for (const char* reply : c.replies) peer.send(hex(reply));
          return;
        }
      }
    });
    const RegistrationResult result = run();
    script.join();

    EXPECT_EQ(result, RegistrationResult::registered);
    EXPECT_EQ(session.own_uin, c.uin);
    std::vector<Bytes> got;
    for (const auto& a : arrivals) got.push_back(a.datagram);
    EXPECT_EQ(got, requests(7, c.answer_at));
    // Each repeat follows a whole wait without an answer.
    for (std::size_t i = 1; i < arrivals.size(); ++i) {
      EXPECT_GE(arrivals[i].at - arrivals[i - 1].at, milliseconds(2400)) << "request " << i + 1;
    }
    // Nothing acknowledged, nothing else sent, nothing reported.
    EXPECT_TRUE(peer.receive_all(300).empty());
    EXPECT_EQ(session.sequence, 7 + c.answer_at);
    EXPECT_TRUE(logs.empty());
    EXPECT_TRUE(hooks.events.empty());
    EXPECT_TRUE(seen_untouched());
  }
}

TEST_F(RegistrationWait, GivesUpAfterFourUnansweredRequests) {
  EXPECT_EQ(run(), RegistrationResult::no_reply);
  EXPECT_GE(elapsed, milliseconds(9900));
  EXPECT_EQ(peer.receive_all(300), requests(7, 4));
  EXPECT_EQ(session.sequence, 11);
  EXPECT_EQ(session.own_uin, kOldUin);
  EXPECT_EQ(logs, (std::vector<LogLine>{{1, kNoReplyLine}}));
  EXPECT_TRUE(hooks.events.empty());
  EXPECT_TRUE(seen_untouched());
}

// Datagrams that are not the answer do not stretch the waits: a peer that
// keeps talking still sees four requests about 2.5 s apart.
TEST_F(RegistrationWait, ChatterDoesNotExtendTheWait) {
  std::atomic<bool> done{false};
  std::vector<Bytes> arrivals;
  std::thread script([&] {
    const auto give_up = Clock::now() + std::chrono::seconds(20);
    while (!done && Clock::now() < give_up) {
      if (auto d = peer.receive(300)) arrivals.push_back(std::move(*d));
      if (!arrivals.empty()) peer.send(hex("02 00 0a 00 07 00"));
    }
  });
  const RegistrationResult result = run();
  done = true;
  script.join();

  EXPECT_EQ(result, RegistrationResult::no_reply);
  EXPECT_GE(elapsed, milliseconds(9900));
  EXPECT_LT(elapsed, milliseconds(12500));
  for (auto& d : peer.receive_all(300)) arrivals.push_back(std::move(d));
  EXPECT_EQ(arrivals, requests(7, 4));
  EXPECT_EQ(session.own_uin, kOldUin);
  EXPECT_EQ(logs, (std::vector<LogLine>{{1, kNoReplyLine}}));
}

// With nobody listening every request comes back as a failed read; those are
// no answer, and they neither end the waits early nor make them endless.
TEST_F(RegistrationWait, FailedReadsAreNoAnswer) {
  peer.close();
  EXPECT_EQ(run(), RegistrationResult::no_reply);
  EXPECT_GE(elapsed, milliseconds(9900));
  EXPECT_LT(elapsed, milliseconds(12500));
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
    EXPECT_LT(elapsed, milliseconds(1000));
    EXPECT_TRUE(peer.receive_all(300).empty());
    EXPECT_EQ(session.sequence, 7);
    EXPECT_EQ(session.own_uin, kOldUin);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].level, 2);
    EXPECT_EQ(logs[0].text.find("S3cr3t"), std::string::npos);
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

TEST_F(RegistrationServer, NoAnswerWhenTheServerDoesNotRegister) {
  server.start();
  capture_logs(3);
  init_session(kOldUin, "newpass1");
  EXPECT_EQ(register_account("127.0.0.1", server.port()), RegistrationResult::no_reply);
  EXPECT_EQ(session.own_uin, kOldUin);
  EXPECT_EQ(logs, (std::vector<LogLine>{{1, kNoReplyLine}}));
  EXPECT_TRUE(server.wait_for_output("not enabled", 1000));
}

}  // namespace
}  // namespace dovetel::test
