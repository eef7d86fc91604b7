// The SOCKS5 negotiation as a state machine, against a proxy the test plays
// itself on a loopback TCP listener, on one thread: the test reads what the
// machine wrote, answers, and calls advance once its bytes are readable,
// with a clock of its own. Then the prefix of relayed datagrams, both
// address families.
#include "socks5_negotiation.hpp"

#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "socks5_relay.hpp"
#include "support/loopback_peer.hpp"
#include "support/loopback_socket.hpp"
#include "support/session_fixture.hpp"

namespace dovetel::test {
namespace {

using detail::Clock;
using detail::NetAddress;
using Machine = detail::Socks5Negotiation;
using Progress = Machine::Progress;
using namespace std::chrono_literals;

constexpr int kWaitMs = 5000;  // for bytes that must come; never a quiet window
constexpr std::string_view kUser = "u";
constexpr std::string_view kPassword = "s3cr3t-pw";

NetAddress numeric(const char* host, std::uint16_t port) {
  auto a = NetAddress::parse_numeric(host, port);
  if (!a) ADD_FAILURE() << host;
  return a.value_or(NetAddress{});
}

bool readable(int fd) {
  pollfd ready{fd, POLLIN, 0};
  return poll(&ready, 1, kWaitMs) == 1;
}

// The proxy's end: a listener on 127.0.0.1 or ::1 and the one connection
// the machine opens to it.
class ProxyEnd {
 public:
  // receive_buffer: SO_RCVBUF of the connection, 0 for the system's.
  explicit ProxyEnd(int family, int receive_buffer = 0) : listener_(SOCK_STREAM, family) {
    if (receive_buffer > 0) {
      setsockopt(listener_.fd(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    EXPECT_NO_THROW(listener_.listen(1)) << "no listener of family " << family;
    address_ = numeric(family == AF_INET6 ? "::1" : "127.0.0.1", listener_.port());
  }
  ~ProxyEnd() {
    if (connection_ >= 0) close(connection_);
  }
  ProxyEnd(const ProxyEnd&) = delete;
  ProxyEnd& operator=(const ProxyEnd&) = delete;

  const NetAddress& address() const { return address_; }

  // The connection start() opened, already queued once the machine's
  // connect has gone through.
  void accept_client() {
    ASSERT_TRUE(readable(listener_.fd())) << "no connection";
    connection_ = accept(listener_.fd(), nullptr, nullptr);
    ASSERT_GE(connection_, 0);
    // Each piece the test sends goes out at once, however small.
    const int on = 1;
    setsockopt(connection_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  // Exactly n bytes the machine has written.
  Bytes read(std::size_t n) {
    Bytes bytes(n);
    std::size_t got = 0;
    while (got < n && readable(connection_)) {
      const ssize_t r = recv(connection_, bytes.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    bytes.resize(got);
    return bytes;
  }
  void send(const Bytes& bytes) {
    ASSERT_EQ(::send(connection_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  void hang_up() { shutdown(connection_, SHUT_WR); }
  // Whether the machine has closed its end, once all it wrote is read.
  bool sees_the_end() {
    std::uint8_t byte;
    return readable(connection_) && recv(connection_, &byte, 1, 0) == 0;
  }

 private:
  LoopbackSocket listener_;
  int connection_ = -1;
  NetAddress address_;
};

// What the machine sends: its requests for the user "u" and kPassword.
Bytes offer(bool password) { return {5, 1, static_cast<std::uint8_t>(password ? 2 : 0)}; }
Bytes credentials() {
  Bytes b = {1, static_cast<std::uint8_t>(kUser.size())};
  b.insert(b.end(), kUser.begin(), kUser.end());
  b.push_back(static_cast<std::uint8_t>(kPassword.size()));
  b.insert(b.end(), kPassword.begin(), kPassword.end());
  return b;
}

// An association reply: code 0 naming `relay` (its family's address type).
Bytes association_reply(const NetAddress& relay) {
  Bytes b = {5, 0, 0};
  if (const auto v6 = relay.ipv6_bytes()) {
    b.push_back(4);
    b.insert(b.end(), v6->begin(), v6->end());
  } else {
    const auto v4 = relay.ipv4_bytes().value_or(std::array<std::uint8_t, 4>{});
    b.push_back(1);
    b.insert(b.end(), v4.begin(), v4.end());
  }
  b.push_back(static_cast<std::uint8_t>(relay.port() >> 8));
  b.push_back(static_cast<std::uint8_t>(relay.port() & 0xFF));
  return b;
}

const std::vector<LogLine> kStartLines = {{4, "[SOCKS] Trying to use SOCKS5 proxy\n"},
                                          {4, "[SOCKS] Socket created attempting to connect\n"}};

std::vector<LogLine> start_lines_and(const char* failure) {
  std::vector<LogLine> lines = kStartLines;
  lines.push_back({1, failure});
  return lines;
}

class Socks5Negotiating : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const LogLine& line : logs) {
      EXPECT_EQ(line.text.find(kPassword), std::string::npos) << line.text;
    }
  }

  static void record(void* context, std::uint8_t level, const char* line) {
    static_cast<Socks5Negotiating*>(context)->logs.push_back({level, line});
  }

  Machine::Settings settings(const ProxyEnd& proxy, bool password,
                             const NetAddress& udp_local) const {
    Machine::Settings s;
    s.proxy = proxy.address();
    s.offer_password = password;
    s.user = kUser;
    s.password = kPassword;
    s.udp_local = udp_local;
    return s;
  }

  // Starts at `now`, accepts the connection and advances through the
  // connect: the method offer is written, and the proxy has it.
  void connect(Machine& m, ProxyEnd& proxy, const Machine::Settings& s, Clock::time_point now) {
    ASSERT_TRUE(m.start(s, now));
    EXPECT_TRUE(m.wants_write()) << "connecting";
    EXPECT_EQ(m.deadline(), now + 10s);
    proxy.accept_client();
    ASSERT_EQ(m.advance(now), Progress::running);
    EXPECT_FALSE(m.wants_write());
    EXPECT_EQ(m.deadline(), now + 10s);
    EXPECT_EQ(proxy.read(3), offer(s.offer_password));
  }

  // The proxy's bytes, and advance once they are readable.
  Progress answer(Machine& m, ProxyEnd& proxy, const Bytes& bytes, Clock::time_point now) {
    proxy.send(bytes);
    EXPECT_TRUE(readable(m.fd()));
    return m.advance(now);
  }

  std::vector<LogLine> logs;
  const Clock::time_point t0 = Clock::time_point{} + 1h;  // the test's clock, never the real one
};

// A whole negotiation for each family of proxy, UDP socket and relay.
TEST_F(Socks5Negotiating, SendsEachRequestByteForByteAndFindsTheRelay) {
  const Bytes zeros16(16, 0);
  struct Case {
    const char* name;
    int proxy_family;
    bool password;
    const char* udp_local;
    Bytes association_request;
    Bytes reply;        // the association reply
    const char* relay;  // where datagrams go
  };
  const Case cases[] = {
      {"IPv4, no password", AF_INET, false, "0.0.0.0", hex("05 03 00 01 00 00 00 00 9c 40"),
       association_reply(numeric("192.0.2.7", 4096)), "192.0.2.7"},
      {"IPv4 with password, IPv6 UDP socket and relay", AF_INET, true,
       "::", hex("05 03 00 04") + zeros16 + hex("9c 40"),
       association_reply(numeric("2001:db8::7", 4096)), "2001:db8::7"},
      {"the IPv4 UDP socket's own address is never sent", AF_INET, false, "192.0.2.99",
       hex("05 03 00 01 00 00 00 00 9c 40"), association_reply(numeric("192.0.2.7", 4096)),
       "192.0.2.7"},
      {"0.0.0.0 names the proxy", AF_INET, false, "0.0.0.0", hex("05 03 00 01 00 00 00 00 9c 40"),
       association_reply(numeric("0.0.0.0", 4096)), "127.0.0.1"},
      {"proxy over ::1, :: names it", AF_INET6, true, "::1",
       hex("05 03 00 04") + zeros16 + hex("9c 40"), association_reply(numeric("::", 4096)), "::1"},
      {"proxy over ::1, 0.0.0.0 names it", AF_INET6, false,
       "::", hex("05 03 00 04") + zeros16 + hex("9c 40"),
       association_reply(numeric("0.0.0.0", 4096)), "::1"},
      {"proxy over ::1, an IPv4 relay", AF_INET6, false,
       "::", hex("05 03 00 04") + zeros16 + hex("9c 40"),
       association_reply(numeric("192.0.2.7", 4096)), "192.0.2.7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    ProxyEnd proxy(c.proxy_family);
    Machine m(&record, this);
    const auto s = settings(proxy, c.password, numeric(c.udp_local, 40000));
    connect(m, proxy, s, t0);
    if (c.password) {
      EXPECT_EQ(answer(m, proxy, {5, 2}, t0 + 1s), Progress::running);
      EXPECT_EQ(proxy.read(credentials().size()), credentials());
      EXPECT_EQ(answer(m, proxy, {1, 0}, t0 + 2s), Progress::running);
    } else {
      EXPECT_EQ(answer(m, proxy, {5, 0}, t0 + 2s), Progress::running);
    }
    EXPECT_EQ(proxy.read(c.association_request.size()), c.association_request);
    EXPECT_FALSE(m.wants_write());
    EXPECT_EQ(m.deadline(), t0 + 12s);
    // A byte after the reply, in the same piece: not the negotiation's.
    ASSERT_EQ(answer(m, proxy, c.reply + Bytes{0xAB}, t0 + 3s), Progress::done);
    EXPECT_EQ(m.relay(), numeric(c.relay, 4096));
    EXPECT_EQ(m.deadline(), Clock::time_point::max());
    EXPECT_EQ(m.advance(t0 + 1h), Progress::done) << "done stays done";
    EXPECT_EQ(logs, kStartLines);

    // The connection is handed over with that byte still on it.
    const int taken = m.take_socket();
    ASSERT_GE(taken, 0);
    EXPECT_EQ(m.fd(), -1);
    EXPECT_EQ(m.take_socket(), -1) << "handed over once";
    std::uint8_t byte = 0;
    ASSERT_TRUE(readable(taken));
    EXPECT_EQ(recv(taken, &byte, 1, 0), 1);
    EXPECT_EQ(byte, 0xAB);
    close(taken);
  }
}

// However the stream splits the replies, they are put together; nothing
// is judged before its bytes are there, and no byte after it is read.
TEST_F(Socks5Negotiating, TakesRepliesSplitAtEveryByte) {
  struct Case {
    const char* name;
    Bytes reply;
    const char* relay;
  };
  const Case cases[] = {
      {"IPv4 relay", association_reply(numeric("192.0.2.7", 1234)), "192.0.2.7"},
      {"IPv6 relay", association_reply(numeric("2001:db8::7", 1234)), "2001:db8::7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyEnd proxy(AF_INET);
    Machine m(&record, this);
    connect(m, proxy, settings(proxy, true, numeric("0.0.0.0", 40000)), t0);
    const Bytes answers[] = {{5, 2}, {1, 0}, c.reply};
    const std::size_t requests[] = {credentials().size(), 10, 0};
    for (std::size_t step = 0; step < 3; ++step) {
      const Bytes& reply = answers[step];
      for (std::size_t i = 0; i < reply.size(); ++i) {
        const bool last = step == 2 && i + 1 == reply.size();
        ASSERT_EQ(answer(m, proxy, {reply[i]}, t0), last ? Progress::done : Progress::running)
            << "byte " << i << " of reply " << step;
        EXPECT_EQ(m.wants_write(), false);
      }
      EXPECT_EQ(proxy.read(requests[step]).size(), requests[step]);
    }
    EXPECT_EQ(m.relay(), numeric(c.relay, 1234));
  }
}

// A request the connection does not take at once is kept and finished
// when it is writable again; the proxy's time counts from its last byte.
TEST_F(Socks5Negotiating, FinishesARequestTheConnectionTookOnlyInPart) {
  ProxyEnd proxy(AF_INET, 2048);
  Machine m(&record, this);
  connect(m, proxy, settings(proxy, true, numeric("0.0.0.0", 40000)), t0);
  // The test fills the machine's connection itself while the proxy does
  // not read: the proxy's small window closes, and what is sent beyond it
  // fills the machine's side until nothing more fits.
  const int small = 4096;
  setsockopt(m.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::size_t filled = 0;
  auto fill = [&] {
    const Bytes filler(1024, 0xEE);
    for (;;) {
      const ssize_t n = send(m.fd(), filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) break;
      filled += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(errno, EAGAIN);
  };
  fill();
  // The method reply acknowledges what the proxy holds; once that room is
  // filled again, nothing the proxy does not read frees any.
  proxy.send({5, 2});
  ASSERT_TRUE(readable(m.fd()));
  fill();

  ASSERT_EQ(m.advance(t0 + 1s), Progress::running);
  EXPECT_TRUE(m.wants_write()) << "the credentials wait";
  EXPECT_EQ(m.deadline(), t0 + 11s);
  EXPECT_EQ(proxy.read(filled).size(), filled);

  pollfd writable{m.fd(), POLLOUT, 0};
  ASSERT_EQ(poll(&writable, 1, kWaitMs), 1);
  ASSERT_EQ(m.advance(t0 + 4s), Progress::running);
  EXPECT_FALSE(m.wants_write());
  EXPECT_EQ(m.deadline(), t0 + 14s);
  EXPECT_EQ(proxy.read(credentials().size()), credentials());
  EXPECT_EQ(answer(m, proxy, {1, 0}, t0 + 5s), Progress::running);
  EXPECT_EQ(proxy.read(10), hex("05 03 00 01 00 00 00 00 9c 40"));
}

// Every way the proxy can refuse or end the negotiation, step by step: one
// level-1 line, and the connection closed.
TEST_F(Socks5Negotiating, EachRefusalLogsItsLineAndClosesTheConnection) {
  struct Case {
    const char* name;
    bool password;
    std::vector<Bytes> replies;  // each after the request it answers
    bool hang_up;                // after the last reply
    const char* line;
  };
  const Bytes ok = {5, 0};
  const char* kUnknown = "[SOCKS] Unknown SOCKS server failure\n";
  const char* kMethod = "[SOCKS] Authentication method incorrect\n";
  std::vector<Case> cases = {
      {"method refused", false, {{5, 0xFF}}, false, kMethod},
      {"another method chosen", false, {{5, 2}}, false, kMethod},
      {"no method chosen with a password offered", true, {{5, 0}}, false, kMethod},
      {"wrong version", false, {{4, 0}}, false, kMethod},
      {"the end instead of a method", false, {{}}, true, kMethod},
      {"the end after half a method", false, {{5}}, true, kMethod},
      {"password refused", true, {{5, 2}, {1, 1}}, false, "[SOCKS] Authorization failure\n"},
      {"wrong version of the password's answer",
       true,
       {{5, 2}, {5, 0}},
       false,
       "[SOCKS] Authorization failure\n"},
      {"the end after half the password's answer",
       true,
       {{5, 2}, {1}},
       true,
       "[SOCKS] Authorization failure\n"},
      {"code 1",
       false,
       {ok, hex("05 01 00 01 00 00 00 00 00 00")},
       false,
       "[SOCKS] General SOCKS server failure\n"},
      {"code 2",
       false,
       {ok, hex("05 02 00 01 00 00 00 00 00 00")},
       false,
       "[SOCKS] Connection not allowed by ruleset\n"},
      {"code 3",
       false,
       {ok, hex("05 03 00 01 00 00 00 00 00 00")},
       false,
       "[SOCKS] Network unreachable\n"},
      {"code 4",
       false,
       {ok, hex("05 04 00 01 00 00 00 00 00 00")},
       false,
       "[SOCKS] Host unreachable\n"},
      {"code 5",
       false,
       {ok, hex("05 05 00 01 00 00 00 00 00 00")},
       false,
       "[SOCKS] Connection refused\n"},
      {"code 6", false, {ok, hex("05 06 00 01 00 00 00 00 00 00")}, false, "[SOCKS] TTL expired\n"},
      {"code 7",
       false,
       {ok, hex("05 07 00 01 00 00 00 00 00 00")},
       false,
       "[SOCKS] Command not supported\n"},
      {"code 8",
       false,
       {ok, hex("05 08 00 01 00 00 00 00 00 00")},
       false,
       "[SOCKS] Address type not supported\n"},
      {"code 9", false, {ok, hex("05 09 00 01 00 00 00 00 00 00")}, false, kUnknown},
      {"code 255", false, {ok, hex("05 ff 00 01 00 00 00 00 00 00")}, false, kUnknown},
      // A refusal counts as soon as its code is there, with nothing more.
      {"code 5 alone", false, {ok, {5, 5}}, false, "[SOCKS] Connection refused\n"},
      {"code 2 after a password",
       true,
       {{5, 2}, {1, 0}, {5, 2}},
       false,
       "[SOCKS] Connection not allowed by ruleset\n"},
      {"relay named by a domain",
       false,
       {ok, hex("05 00 00 03 04 68 6f 73 74 00")},
       false,
       "[SOCKS] Address type not supported\n"},
      {"relay of address type 0",
       false,
       {ok, hex("05 00 00 00 7f 00 00 01 10 00")},
       false,
       "[SOCKS] Address type not supported\n"},
      {"wrong version of the association reply",
       false,
       {ok, hex("04 00 00 01 7f 00 00 01 10 00")},
       false,
       kUnknown},
      {"the end instead of the association reply", false, {ok, {}}, true, kUnknown},
      {"the end inside an IPv4 success", false, {ok, hex("05 00 00 01 7f")}, true, kUnknown},
      {"the end inside an IPv6 success",
       false,
       {ok, hex("05 00 00 04 00 00 00 00 00 00 00 00 00 00")},
       true,
       kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    ProxyEnd proxy(AF_INET);
    Machine m(&record, this);
    connect(m, proxy, settings(proxy, c.password, numeric("0.0.0.0", 40000)), t0);
    Progress progress = Progress::running;
    for (std::size_t i = 0; i < c.replies.size(); ++i) {
      const bool last = i + 1 == c.replies.size();
      proxy.send(c.replies[i]);
      if (last && c.hang_up) proxy.hang_up();
      ASSERT_TRUE(readable(m.fd()));
      progress = m.advance(t0);
      if (last) break;
      ASSERT_EQ(progress, Progress::running) << "reply " << i;
      const std::size_t request = c.password && i == 0 ? credentials().size() : 10;
      EXPECT_EQ(proxy.read(request).size(), request);
    }
    EXPECT_EQ(progress, Progress::failed);
    EXPECT_EQ(logs, start_lines_and(c.line));
    EXPECT_EQ(m.fd(), -1);
    EXPECT_EQ(m.deadline(), Clock::time_point::max());
    EXPECT_EQ(m.take_socket(), -1);
    EXPECT_TRUE(proxy.sees_the_end());
    EXPECT_EQ(m.advance(t0 + 1h), Progress::failed) << "failed stays failed";
    EXPECT_EQ(logs.size(), 3u) << "one failure line";
  }
}

// A credential longer than its length byte is refused once the proxy has
// chosen the method that would send it, and never goes out.
TEST_F(Socks5Negotiating, RefusesACredentialLongerThan255Bytes) {
  const std::string longest(255, 'x');
  const std::string too_long(256, 'x');
  struct Case {
    const char* name;
    std::string_view user, password;
    const char* line;
  };
  const Case cases[] = {
      {"user name", too_long, kPassword, "[SOCKS] User name greater than 255 chars\n"},
      {"password", kUser, too_long, "[SOCKS] User password greater than 255 chars\n"},
      {"both 255 bytes", longest, longest, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    ProxyEnd proxy(AF_INET);
    Machine m(&record, this);
    auto s = settings(proxy, true, numeric("0.0.0.0", 40000));
    s.user = c.user;
    s.password = c.password;
    connect(m, proxy, s, t0);
    if (c.line != nullptr) {
      EXPECT_EQ(answer(m, proxy, {5, 2}, t0), Progress::failed);
      EXPECT_EQ(logs, start_lines_and(c.line));
      EXPECT_TRUE(proxy.sees_the_end()) << "nothing after the offer";
    } else {
      EXPECT_EQ(answer(m, proxy, {5, 2}, t0), Progress::running);
      const Bytes request = proxy.read(3 + 255 + 255);
      ASSERT_EQ(request.size(), 3u + 255 + 255);
      EXPECT_EQ(request[1], 255);
      EXPECT_EQ(request[2 + 255], 255);
      EXPECT_EQ(logs, kStartLines);
    }
  }
  // Without a password offered, the credentials are not looked at.
  logs.clear();
  ProxyEnd proxy(AF_INET);
  Machine m(&record, this);
  auto s = settings(proxy, false, numeric("0.0.0.0", 40000));
  s.user = too_long;
  connect(m, proxy, s, t0);
  EXPECT_EQ(answer(m, proxy, {5, 0}, t0), Progress::running);
  EXPECT_EQ(logs, kStartLines);
}

// Each step has 10 s from its request on the caller's clock: one tick
// before, it still waits; at the deadline it fails, however much of a
// success has arrived.
TEST_F(Socks5Negotiating, EachStepFailsAtItsDeadline) {
  struct Case {
    const char* name;
    bool password;
    std::size_t answered;  // replies answered (each 3 s after the one before)
    Bytes partial;         // bytes of the next reply, 5 s after its request
  };
  const Case cases[] = {
      {"method reply", false, 0, {}},
      {"half a method reply", false, 0, {5}},
      {"password reply", true, 1, {}},
      {"association reply", false, 1, {}},
      {"association reply after a password", true, 2, {}},
      {"half a success", false, 1, hex("05 00 00 01 7f 00")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    ProxyEnd proxy(AF_INET);
    Machine m(&record, this);
    connect(m, proxy, settings(proxy, c.password, numeric("0.0.0.0", 40000)), t0);
    const Bytes replies[] = {{5, static_cast<std::uint8_t>(c.password ? 2 : 0)},
                             c.password ? Bytes{1, 0} : association_reply(numeric("10.0.0.1", 1))};
    Clock::time_point request_written = t0;
    for (std::size_t i = 0; i < c.answered; ++i) {
      request_written += 3s;
      ASSERT_EQ(answer(m, proxy, replies[i], request_written), Progress::running);
      const std::size_t request = c.password && i == 0 ? credentials().size() : 10;
      EXPECT_EQ(proxy.read(request).size(), request);
    }
    const Clock::time_point deadline = request_written + 10s;
    EXPECT_EQ(m.deadline(), deadline);
    if (!c.partial.empty()) {
      ASSERT_EQ(answer(m, proxy, c.partial, request_written + 5s), Progress::running);
      EXPECT_EQ(m.deadline(), deadline) << "bytes of the reply do not move it";
    }
    EXPECT_EQ(m.advance(deadline - 1ns), Progress::running);
    EXPECT_EQ(logs, kStartLines);
    EXPECT_EQ(m.advance(deadline), Progress::failed);
    EXPECT_EQ(logs, start_lines_and("[SOCKS] The proxy did not answer within 10 seconds\n"));
    EXPECT_EQ(m.fd(), -1);
    EXPECT_TRUE(proxy.sees_the_end());
  }
}

// The connect has 10 s from start. A listener whose queue is full takes no
// more connections: the machine's connect stays under way.
TEST_F(Socks5Negotiating, TheConnectFailsAtItsDeadline) {
  LoopbackSocket full(SOCK_STREAM);
  ASSERT_NO_THROW(full.listen(0));
  const NetAddress there = numeric("127.0.0.1", full.port());
  LoopbackSocket queued(SOCK_STREAM);
  ASSERT_NO_THROW(queued.connect_to(full.port())) << "fills the queue";

  Machine m(&record, this);
  Machine::Settings s;
  s.proxy = there;
  s.udp_local = numeric("0.0.0.0", 40000);
  ASSERT_TRUE(m.start(s, t0));
  EXPECT_EQ(m.advance(t0 + 10s - 1ns), Progress::running);
  EXPECT_TRUE(m.wants_write()) << "still connecting";
  EXPECT_EQ(m.advance(t0 + 10s), Progress::failed);
  EXPECT_EQ(logs, start_lines_and("[SOCKS] The proxy did not answer within 10 seconds\n"));
  EXPECT_EQ(m.fd(), -1);
}

TEST_F(Socks5Negotiating, AConnectToAClosedPortIsRefused) {
  // A port bound but not listening: nobody answers there.
  const LoopbackSocket closed(SOCK_STREAM);

  Machine m(&record, this);
  Machine::Settings s;
  s.proxy = numeric("127.0.0.1", closed.port());
  s.udp_local = numeric("0.0.0.0", 40000);
  // Refused at once or on the first advance: the same line either way.
  if (m.start(s, t0)) {
    pollfd ready{m.fd(), POLLOUT, 0};
    ASSERT_EQ(poll(&ready, 1, kWaitMs), 1);
    EXPECT_EQ(m.advance(t0), Progress::failed);
  }
  EXPECT_EQ(logs, start_lines_and("[SOCKS] Connection refused\n"));
  EXPECT_EQ(m.fd(), -1);
  EXPECT_EQ(m.deadline(), Clock::time_point::max());
}

TEST_F(Socks5Negotiating, AProxyOfNoFamilyCannotStart) {
  Machine m(&record, this);
  EXPECT_FALSE(m.start(Machine::Settings{}, t0));
  EXPECT_EQ(logs, (std::vector<LogLine>{{4, "[SOCKS] Trying to use SOCKS5 proxy\n"},
                                        {1, "[SOCKS] Socket creation failed\n"}}));
  EXPECT_EQ(m.fd(), -1);
  EXPECT_EQ(m.advance(t0), Progress::failed);
}

// A machine that goes away mid-negotiation closes its connection; one whose
// socket was taken leaves it to its new owner.
TEST_F(Socks5Negotiating, ClosesItsConnectionUnlessTaken) {
  ProxyEnd proxy(AF_INET);
  {
    Machine m(&record, this);
    connect(m, proxy, settings(proxy, false, numeric("0.0.0.0", 40000)), t0);
  }
  EXPECT_TRUE(proxy.sees_the_end());

  ProxyEnd other(AF_INET);
  int taken = -1;
  {
    Machine m(&record, this);
    connect(m, other, settings(other, false, numeric("0.0.0.0", 40000)), t0);
    ASSERT_EQ(answer(m, other, {5, 0}, t0), Progress::running);
    EXPECT_EQ(other.read(10).size(), 10u);
    EXPECT_EQ(m.take_socket(), -1) << "not done yet";
    ASSERT_EQ(answer(m, other, association_reply(numeric("10.0.0.1", 9)), t0), Progress::done);
    taken = m.take_socket();
    ASSERT_GE(taken, 0);
  }
  const std::uint8_t byte = 7;
  ASSERT_EQ(send(taken, &byte, 1, MSG_NOSIGNAL), 1);
  EXPECT_EQ(other.read(1), Bytes{7});
  close(taken);
  EXPECT_TRUE(other.sees_the_end());
}

// --- Datagrams through the relay ---

struct RelayCase {
  const char* name;
  const char* server;
  Bytes prefix;  // what frame_for_relay puts in front
};

const RelayCase kRelayServers[] = {
    {"IPv4", "10.0.0.1", hex("00 00 00 01 0a 00 00 01 0f a0")},
    {"IPv4 mapped in IPv6", "::ffff:10.0.0.1", hex("00 00 00 01 0a 00 00 01 0f a0")},
    {"IPv6", "2001:db8::1",
     hex("00 00 00 04 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01 0f a0")},
};

TEST(Socks5Relay, FramesEachPacketBehindThePrefixNamingTheServer) {
  for (const RelayCase& c : kRelayServers) {
    SCOPED_TRACE(c.name);
    const NetAddress server = numeric(c.server, 4000);
    EXPECT_EQ(detail::relay_prefix_size(server), c.prefix.size());
    std::uint8_t out[detail::kRelayStagingSize];
    const Bytes packet = hex("02 00 2e 04");
    const std::size_t size = detail::frame_for_relay(server, packet.data(), packet.size(), out);
    EXPECT_EQ(Bytes(out, out + size), c.prefix + packet);

    // The longest packet fits whole; a longer one is refused, not cut.
    const Bytes longest(kMaxProxiedPacket, 0x55);
    const std::size_t whole = detail::frame_for_relay(server, longest.data(), longest.size(), out);
    ASSERT_EQ(whole, c.prefix.size() + kMaxProxiedPacket);
    EXPECT_EQ(out[whole - 1], 0x55);
    const Bytes too_long(kMaxProxiedPacket + 1, 0x55);
    EXPECT_EQ(detail::frame_for_relay(server, too_long.data(), too_long.size(), out), 0u);
    char line[detail::kRelayLineSize];
    EXPECT_STREQ(detail::relay_oversize_line(too_long.size(), line),
                 "[SOCKS] A packet of 1015 bytes does not fit the relay\n");
  }
  std::uint8_t out[detail::kRelayStagingSize];
  const std::uint8_t packet[1] = {2};
  EXPECT_EQ(detail::relay_prefix_size(NetAddress{}), 0u);
  EXPECT_EQ(detail::frame_for_relay(NetAddress{}, packet, 1, out), 0u) << "nobody to name";
}

// Only the server speaks through the relay: the prefix must name it, its
// fragment byte 0, in one datagram not longer than was read.
TEST(Socks5Relay, TakesOnlyTheServersDatagramsWhole) {
  using detail::Unframed;
  for (const RelayCase& server_case : kRelayServers) {
    SCOPED_TRACE(server_case.name);
    const NetAddress server = numeric(server_case.server, 4000);
    const Bytes& prefix = server_case.prefix;
    const std::size_t n = prefix.size();
    const Bytes payload = hex("02 00 0a 00 07 00");
    auto changed = [&](std::size_t at, std::uint8_t value) {
      Bytes d = prefix + payload;
      d[at] = value;
      return d;
    };
    struct Case {
      const char* name;
      Bytes datagram;
      std::size_t whole_length;  // 0: as read
      Unframed expected;
    };
    const Bytes other_family = n == 10 ? hex("00 00 00 04") + Bytes(16, 0) + hex("0f a0")
                                       : hex("00 00 00 01 0a 00 00 01 0f a0");
    const Case cases[] = {
        {"the server", prefix + payload, 0, Unframed::ok},
        {"the server, reserved bytes set", changed(0, 0xFF), 0, Unframed::ok},
        {"the server, nothing behind the prefix", prefix, 0, Unframed::ok},
        {"another address", changed(n - 3, 2), 0, Unframed::not_from_server},
        {"another address, first byte", changed(4, 0x0b), 0, Unframed::not_from_server},
        {"another port", changed(n - 1, 0xa1), 0, Unframed::not_from_server},
        {"a fragment", changed(2, 1), 0, Unframed::not_from_server},
        {"a domain address", changed(3, 3), 0, Unframed::not_from_server},
        {"the other family", other_family + payload, 0, Unframed::not_from_server},
        {"one byte short of a prefix", Bytes(prefix.begin(), prefix.end() - 1), 0,
         Unframed::not_from_server},
        {"nothing", {}, 0, Unframed::not_from_server},
        {"longer than was read", prefix + payload, n + payload.size() + 1, Unframed::too_long},
        {"far longer, not even from the server", changed(4, 0x0b), 70000, Unframed::too_long},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::size_t offset = 12345;
      std::size_t size = 12345;
      const std::size_t whole = c.whole_length != 0 ? c.whole_length : c.datagram.size();
      const Unframed got = detail::unframe_from_relay(server, c.datagram.data(), c.datagram.size(),
                                                      whole, offset, size);
      ASSERT_EQ(got, c.expected);
      char line[detail::kRelayLineSize];
      detail::relay_drop_line(got, whole, line);
      if (got == Unframed::ok) {
        EXPECT_EQ(offset, n);
        EXPECT_EQ(size, c.datagram.size() - n);
        EXPECT_STREQ(line, "");
      } else {
        EXPECT_EQ(offset, 12345u);
        EXPECT_EQ(size, 12345u);
        const std::string expected_line =
            got == Unframed::too_long
                ? "[SOCKS] Dropped a relayed datagram of " + std::to_string(whole) +
                      " bytes: too long\n"
                : "[SOCKS] Dropped a relayed datagram that does not come from the server\n";
        EXPECT_EQ(line, expected_line);
      }
    }
  }
  // An empty server address takes nothing.
  const Bytes d = hex("00 00 00 01 0a 00 00 01 0f a0");
  std::size_t offset = 0, size = 0;
  EXPECT_EQ(detail::unframe_from_relay(NetAddress{}, d.data(), d.size(), d.size(), offset, size),
            Unframed::not_from_server);
}

}  // namespace
}  // namespace dovetel::test
