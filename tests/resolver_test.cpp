// Name lookups by the c-ares resolver against a name server stub on
// loopback: what a lookup finds and in which order, how it fails, when it
// gives up (on an injected clock), and which descriptors the application is
// told to watch and to drop.
#include "resolver.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "dovetel/errors.hpp"
#include "support/dns_stub.hpp"

namespace dovetel::test {
namespace {

using detail::Resolver;
using Clock = Resolver::Clock;
using State = Resolver::State;
using Query = DnsStub::Query;

constexpr std::uint16_t kPort = 4000;
// How long a test waits for a datagram that is on its way: a bound on a
// failing test, never a pause.
constexpr int kArrivalLimitMs = 5000;

struct Watched {
  int fd;
  bool read;
  bool write;
  bool operator==(const Watched&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Watched& w) {
  return out << "{fd " << w.fd << (w.read ? " read" : "") << (w.write ? " write" : "") << "}";
}

std::vector<std::string> texts(std::span<const detail::NetAddress> addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) {
    char text[detail::NetAddress::kTextSize];
    out.emplace_back(a.text(text));
  }
  return out;
}

std::vector<std::string> numbered(const char* prefix, int count) {
  std::vector<std::string> out;
  for (int i = 1; i <= count; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(resolver.set_servers(stub.servers()));
    resolver.set_socket_watcher([this](int fd, bool read, bool write) {
      watched.push_back({fd, read, write});
    });
  }

  // The A and the AAAA query that a lookup of `name` sent.
  void take_queries(const std::string& name, Query& a, Query& aaaa) {
    std::optional<Query> first = stub.wait_query(std::chrono::milliseconds(kArrivalLimitMs));
    std::optional<Query> second = stub.wait_query(std::chrono::milliseconds(kArrivalLimitMs));
    ASSERT_TRUE(first && second) << "the lookup sent fewer than two queries";
    if (first->type == DnsStub::kTypeAaaa) std::swap(first, second);
    ASSERT_EQ(first->type, DnsStub::kTypeA);
    ASSERT_EQ(second->type, DnsStub::kTypeAaaa);
    EXPECT_EQ(first->name, name);
    EXPECT_EQ(second->name, name);
    a = *first;
    aaaa = *second;
  }

  // Waits until one of the resolver's descriptors is ready (an answer the
  // stub sent is on its way) and hands every ready one to the resolver.
  void pump(Clock::time_point now) {
    std::vector<pollfd> fds;
    resolver.for_each_socket([&fds](int fd, bool read, bool write) {
      fds.push_back({fd, static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0)), 0});
    });
    ASSERT_FALSE(fds.empty()) << "the resolver watches no descriptor";
    ASSERT_GT(poll(fds.data(), fds.size(), kArrivalLimitMs), 0) << "no answer reached the resolver";
    for (const pollfd& p : fds) {
      if (p.revents != 0)
        resolver.process(p.fd, (p.revents & POLLIN) != 0, (p.revents & POLLOUT) != 0, now);
    }
  }

  // No channel, no descriptor in use, nothing due, and every descriptor the
  // watcher was told of it was told to drop again, and is closed (no test
  // opens another after its lookups).
  void expect_nothing_left() {
    EXPECT_FALSE(resolver.has_channel());
    EXPECT_TRUE(resolver.sockets().empty());
    EXPECT_EQ(resolver.next_deadline(), Clock::time_point::max());
    std::map<int, bool> in_use;
    for (const Watched& w : watched) in_use[w.fd] = w.read || w.write;
    for (const auto& [fd, used] : in_use) {
      EXPECT_FALSE(used) << "the watcher still watches descriptor " << fd;
      EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " is still open";
    }
  }

  DnsStub stub;
  std::vector<Watched> watched;
  Resolver resolver;
  // The caller's clock, a year past the steady clock's epoch: a deadline
  // counted on the real clock instead shows.
  const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(24 * 365);
};

// Numeric addresses, names in /etc/hosts and hosts that cannot be looked up
// end inside start(): no channel, no descriptor, no query.
struct AtOnce {
  const char* label;
  std::string host;
  State state;
  std::vector<std::string> addresses;
};

std::ostream& operator<<(std::ostream& out, const AtOnce& c) { return out << c.label; }

class ResolverAtOnce : public ResolverTest, public ::testing::WithParamInterface<AtOnce> {};

TEST_P(ResolverAtOnce, EndsInsideStartWithoutAChannelOrAQuery) {
  const AtOnce& c = GetParam();
  resolver.start(c.host.c_str(), kPort, t0);
  EXPECT_EQ(resolver.state(), c.state);
  EXPECT_EQ(texts(resolver.addresses()), c.addresses);
  if (c.state == State::failed) {
    EXPECT_EQ(resolver.error(), make_error_code(errc::host_not_found));
    EXPECT_STRNE(resolver.failure_text(), "");
  } else {
    EXPECT_FALSE(resolver.error());
  }
  EXPECT_TRUE(watched.empty());
  expect_nothing_left();
  EXPECT_FALSE(stub.take_query()) << "a query went out";
}

INSTANTIATE_TEST_SUITE_P(
    Resolver, ResolverAtOnce,
    ::testing::Values(
        AtOnce{"ipv4", "192.0.2.7", State::done, {"192.0.2.7:4000"}},
        AtOnce{"ipv6", "2001:db8::7", State::done, {"[2001:db8::7]:4000"}},
        AtOnce{"bracketed_ipv6", "[2001:db8::7]", State::done, {"[2001:db8::7]:4000"}},
        AtOnce{"empty", "", State::failed, {}},
        AtOnce{"longer_than_a_dns_name", std::string(300, 'a') + ".test", State::failed, {}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ResolverTest, ReadsLocalhostFromTheHostsFileWithoutAskingTheServers) {
  resolver.start("localhost", kPort, t0);
  ASSERT_EQ(resolver.state(), State::done);
  ASSERT_FALSE(resolver.addresses().empty());
  EXPECT_EQ(texts(resolver.addresses()).front(), "127.0.0.1:4000");
  EXPECT_FALSE(stub.take_query()) << "a query went out";
  expect_nothing_left();
}

TEST_F(ResolverTest, NoHostFailsWithoutACrash) {
  resolver.start(nullptr, kPort, t0);
  EXPECT_EQ(resolver.state(), State::failed);
  EXPECT_EQ(resolver.error(), make_error_code(errc::host_not_found));
  expect_nothing_left();
}

// What a name's answers give. The AAAA answer is always handled before the
// A answer, so IPv4 first is the resolver's order, not the arrival's; within
// a family the addresses keep the answer's order, not a sorted one.
struct Answers {
  const char* label;
  std::vector<std::string> a;
  std::vector<std::string> aaaa;
  std::vector<std::string> expected;
};

std::ostream& operator<<(std::ostream& out, const Answers& c) { return out << c.label; }

class ResolverAnswers : public ResolverTest, public ::testing::WithParamInterface<Answers> {};

TEST_P(ResolverAnswers, KeepIPv4FirstThenIPv6EachInTheOrderGiven) {
  const Answers& c = GetParam();
  resolver.start("server.dovetel.test", kPort, t0);
  ASSERT_EQ(resolver.state(), State::pending);
  Query a;
  Query aaaa;
  ASSERT_NO_FATAL_FAILURE(take_queries("server.dovetel.test", a, aaaa));

  stub.answer(aaaa, c.aaaa);
  ASSERT_NO_FATAL_FAILURE(pump(t0));
  ASSERT_EQ(resolver.state(), State::pending) << "done before the A answer";
  stub.answer(a, c.a);
  ASSERT_NO_FATAL_FAILURE(pump(t0));

  ASSERT_EQ(resolver.state(), State::done) << resolver.failure_text();
  EXPECT_EQ(texts(resolver.addresses()), c.expected);
  EXPECT_FALSE(resolver.error());
  expect_nothing_left();
}

std::vector<std::string> with_port(std::vector<std::string> hosts) {
  for (std::string& h : hosts) h = (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":4000";
  return hosts;
}

std::vector<std::string> first(std::vector<std::string> all, std::size_t n) {
  all.resize(n);
  return all;
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<std::string> kTenV4 = numbered("192.0.2.", 10);
const std::vector<std::string> kTenV6 = numbered("2001:db8::", 10);

INSTANTIATE_TEST_SUITE_P(
    Resolver, ResolverAnswers,
    ::testing::Values(
        // Sorted by RFC 6724, the loopback address would come first.
        Answers{"both_families",
                {"192.0.2.20", "127.0.0.20"},
                {"2001:db8::20", "2001:db8::10"},
                with_port({"192.0.2.20", "127.0.0.20", "2001:db8::20", "2001:db8::10"})},
        Answers{"only_aaaa", {}, {"2001:db8::5"}, with_port({"2001:db8::5"})},
        Answers{"only_a", {"192.0.2.9"}, {}, with_port({"192.0.2.9"})},
        // kMaxAddresses (8): each family keeps up to half, and what the
        // other leaves.
        Answers{"many_ipv4_few_ipv6",
                kTenV4,
                {"2001:db8::1", "2001:db8::2"},
                with_port(joined(first(kTenV4, 6), {"2001:db8::1", "2001:db8::2"}))},
        Answers{"many_ipv6_one_ipv4",
                {"192.0.2.1"},
                kTenV6,
                with_port(joined({"192.0.2.1"}, first(kTenV6, 7)))},
        Answers{"many_of_both", kTenV4, kTenV6,
                with_port(joined(first(kTenV4, 4), first(kTenV6, 4)))},
        Answers{"many_ipv4_alone", kTenV4, {}, with_port(first(kTenV4, 8))}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ResolverTest, ANameThatDoesNotExistFailsWithHostNotFound) {
  resolver.start("missing.dovetel.test", kPort, t0);
  // NXDOMAIN to every query, also any the search domains of this machine's
  // configuration add; bounded.
  for (int answered = 0; resolver.state() == State::pending && answered < 16; ++answered) {
    std::optional<Query> query = stub.wait_query(std::chrono::milliseconds(kArrivalLimitMs));
    ASSERT_TRUE(query) << "pending, and no query on its way";
    stub.answer_nxdomain(*query);
    ASSERT_NO_FATAL_FAILURE(pump(t0));
  }
  ASSERT_EQ(resolver.state(), State::failed);
  EXPECT_EQ(resolver.error(), make_error_code(errc::host_not_found));
  EXPECT_STRNE(resolver.failure_text(), "");
  EXPECT_TRUE(resolver.addresses().empty());
  expect_nothing_left();
}

TEST_F(ResolverTest, AnUnansweredLookupFailsAtItsOverallDeadlineOnTheCallersClock) {
  resolver.start("silent.dovetel.test", kPort, t0);
  Query a;
  Query aaaa;
  ASSERT_NO_FATAL_FAILURE(take_queries("silent.dovetel.test", a, aaaa));
  // Due first when c-ares would ask again, counted from the caller's now.
  EXPECT_GT(resolver.next_deadline(), t0);
  EXPECT_LE(resolver.next_deadline(), t0 + Resolver::kAttemptTimeout);

  resolver.process_timeouts(t0 + Resolver::kResolveTimeout - std::chrono::milliseconds(1));
  ASSERT_EQ(resolver.state(), State::pending);
  EXPECT_LE(resolver.next_deadline(), t0 + Resolver::kResolveTimeout);

  resolver.process_timeouts(t0 + Resolver::kResolveTimeout);
  ASSERT_EQ(resolver.state(), State::failed);
  EXPECT_EQ(resolver.error(), make_error_code(errc::host_not_found));
  EXPECT_STREQ(resolver.failure_text(), "no answer within 10 s");
  expect_nothing_left();
}

TEST_F(ResolverTest, TheWatcherLearnsTheDescriptorWhenTheQueryGoesOutAndWhenTheLookupEnds) {
  resolver.start("server.dovetel.test", kPort, t0);
  ASSERT_EQ(watched.size(), 1u);
  const int fd = watched[0].fd;
  EXPECT_EQ(watched[0], (Watched{fd, true, false}));
  ASSERT_EQ(resolver.sockets().size(), 1u);
  EXPECT_EQ(resolver.sockets()[0].fd, fd);
  EXPECT_TRUE(resolver.sockets()[0].read);
  EXPECT_TRUE(resolver.has_channel());
  // The descriptor is the one that talks to the name server.
  sockaddr_in peer{};
  socklen_t size = sizeof peer;
  ASSERT_EQ(getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size), 0);
  EXPECT_EQ(ntohs(peer.sin_port), stub.port());

  Query a;
  Query aaaa;
  ASSERT_NO_FATAL_FAILURE(take_queries("server.dovetel.test", a, aaaa));
  stub.answer(a, {"192.0.2.1"});
  stub.answer(aaaa, {});
  while (resolver.state() == State::pending) ASSERT_NO_FATAL_FAILURE(pump(t0));
  EXPECT_EQ(resolver.state(), State::done);
  EXPECT_EQ(watched, (std::vector<Watched>{{fd, true, false}, {fd, false, false}}));
  expect_nothing_left();
}

TEST_F(ResolverTest, CancelLeavesNothingBehind) {
  resolver.start("server.dovetel.test", kPort, t0);
  Query a;
  Query aaaa;
  ASSERT_NO_FATAL_FAILURE(take_queries("server.dovetel.test", a, aaaa));
  ASSERT_EQ(watched.size(), 1u);
  const int fd = watched[0].fd;

  resolver.cancel();
  EXPECT_EQ(resolver.state(), State::idle);
  EXPECT_FALSE(resolver.error());
  EXPECT_EQ(watched, (std::vector<Watched>{{fd, true, false}, {fd, false, false}}));
  expect_nothing_left();
}

TEST_F(ResolverTest, StartOverARunningLookupLeavesNothingOfIt) {
  resolver.start("old.dovetel.test", kPort, t0);
  Query old_a;
  Query old_aaaa;
  ASSERT_NO_FATAL_FAILURE(take_queries("old.dovetel.test", old_a, old_aaaa));
  ASSERT_EQ(watched.size(), 1u);
  const int old_fd = watched[0].fd;

  resolver.start("new.dovetel.test", kPort + 1, t0);
  ASSERT_EQ(watched.size(), 3u);
  EXPECT_EQ(watched[1], (Watched{old_fd, false, false}));
  const int fd = watched[2].fd;
  EXPECT_EQ(watched[2], (Watched{fd, true, false}));
  ASSERT_EQ(resolver.sockets().size(), 1u);
  EXPECT_EQ(resolver.sockets()[0].fd, fd);

  Query a;
  Query aaaa;
  ASSERT_NO_FATAL_FAILURE(take_queries("new.dovetel.test", a, aaaa));
  // The old lookup's answers come first, and count for nothing.
  stub.answer(old_a, {"192.0.2.66"});
  stub.answer(old_aaaa, {"2001:db8::66"});
  stub.answer(a, {"192.0.2.1"});
  stub.answer(aaaa, {});
  while (resolver.state() == State::pending) ASSERT_NO_FATAL_FAILURE(pump(t0));
  ASSERT_EQ(resolver.state(), State::done);
  EXPECT_EQ(texts(resolver.addresses()), (std::vector<std::string>{"192.0.2.1:4001"}));
  expect_nothing_left();
}

TEST_F(ResolverTest, ASecondLookupAfterAFirstAsksAgainAndForgetsTheFirstResult) {
  for (const char* name : {"one.dovetel.test", "two.dovetel.test"}) {
    SCOPED_TRACE(name);
    resolver.start(name, kPort, t0);
    EXPECT_EQ(resolver.state(), State::pending);
    EXPECT_TRUE(resolver.addresses().empty());
    Query a;
    Query aaaa;
    ASSERT_NO_FATAL_FAILURE(take_queries(name, a, aaaa));
    stub.answer(a, {});
    stub.answer(aaaa, {name[0] == 'o' ? "2001:db8::1" : "2001:db8::2"});
    while (resolver.state() == State::pending) ASSERT_NO_FATAL_FAILURE(pump(t0));
    ASSERT_EQ(resolver.state(), State::done);
    EXPECT_EQ(
        texts(resolver.addresses()),
        (std::vector<std::string>{name[0] == 'o' ? "[2001:db8::1]:4000" : "[2001:db8::2]:4000"}));
    expect_nothing_left();
  }
}

TEST_F(ResolverTest, ALookupUnderWayFinishesInTheResolverItMovedTo) {
  resolver.start("server.dovetel.test", kPort, t0);
  Query a;
  Query aaaa;
  ASSERT_NO_FATAL_FAILURE(take_queries("server.dovetel.test", a, aaaa));
  Resolver moved(std::move(resolver));
  EXPECT_EQ(resolver.state(), State::idle);
  EXPECT_FALSE(resolver.has_channel());
  ASSERT_EQ(moved.state(), State::pending);

  stub.answer(a, {"192.0.2.1"});
  stub.answer(aaaa, {});
  ASSERT_EQ(moved.sockets().size(), 1u);
  const int fd = moved.sockets()[0].fd;
  for (int rounds = 0; moved.state() == State::pending && rounds < 4; ++rounds) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, kArrivalLimitMs), 1);
    moved.process(fd, true, false, t0);
  }
  ASSERT_EQ(moved.state(), State::done);
  EXPECT_EQ(texts(moved.addresses()), (std::vector<std::string>{"192.0.2.1:4000"}));
  // The watcher moved along and heard the descriptor go.
  EXPECT_EQ(watched, (std::vector<Watched>{{fd, true, false}, {fd, false, false}}));
}

TEST_F(ResolverTest, AMalformedServerListIsAnErrorAndKeepsTheServersSetBefore) {
  for (const std::string& list :
       {std::string("not-an-address"), std::string("127.0.0.1:5353,name.example"),
        std::string("300.1.2.3"), std::string("127.0.0.1\0:53", 12),
        std::string(Resolver::kMaxServersLength + 1, '1')}) {
    SCOPED_TRACE(list.substr(0, 40));
    EXPECT_EQ(resolver.set_servers(list), std::make_error_code(std::errc::invalid_argument));
  }
  // Still the stub's: the lookup's queries reach it.
  resolver.start("server.dovetel.test", kPort, t0);
  Query a;
  Query aaaa;
  ASSERT_NO_FATAL_FAILURE(take_queries("server.dovetel.test", a, aaaa));
}

TEST_F(ResolverTest, AWellFormedServerListIsTaken) {
  for (const char* list : {"127.0.0.1:5353,[::1]:53", "192.0.2.1", ""}) {
    SCOPED_TRACE(list);
    EXPECT_FALSE(resolver.set_servers(list));
  }
}

TEST(ResolverSize, AnIdleResolverIsSmall) {
  // Thousands of sessions each own one.
  EXPECT_LE(sizeof(Resolver), 64u);
}

// The blocking form waits on the resolver's descriptors while the stub,
// on a thread of its own here, answers.
struct Blocking {
  const char* label;
  bool exists;
  std::error_code error;
  std::vector<std::string> addresses;
};

std::ostream& operator<<(std::ostream& out, const Blocking& c) { return out << c.label; }

class ResolverBlocking : public ResolverTest, public ::testing::WithParamInterface<Blocking> {};

TEST_P(ResolverBlocking, WaitsForTheAnswer) {
  const Blocking& c = GetParam();
  // Every query gets its answer, also those that search domains of this
  // machine's configuration add, until the lookup is over.
  const int over = eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(over, 0);
  std::thread server([this, &c, over] {
    while (true) {
      pollfd fds[] = {{stub.fd(), POLLIN, 0}, {over, POLLIN, 0}};
      if (poll(fds, 2, kArrivalLimitMs) <= 0 || fds[1].revents != 0) return;
      std::optional<Query> query = stub.take_query();
      if (!query) continue;
      if (!c.exists) {
        stub.answer_nxdomain(*query);
      } else if (query->type == DnsStub::kTypeA) {
        stub.answer(*query, {"192.0.2.1"});
      } else {
        stub.answer(*query, {"2001:db8::1"});
      }
    }
  });
  const std::error_code error = detail::resolve_blocking(resolver, "server.dovetel.test", kPort);
  const std::uint64_t one = 1;
  EXPECT_EQ(write(over, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  server.join();
  close(over);
  EXPECT_EQ(error, c.error);
  EXPECT_EQ(texts(resolver.addresses()), c.addresses);
  expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(
    Resolver, ResolverBlocking,
    ::testing::Values(Blocking{"found", true, {}, {"192.0.2.1:4000", "[2001:db8::1]:4000"}},
                      Blocking{"missing", false, make_error_code(errc::host_not_found), {}}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace dovetel::test
