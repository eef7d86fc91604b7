// A session object on the application's event loop, over the in-memory
// link: process() handles what waits and never blocks, the end of a
// connection is reported once, with why, and then costs nothing,
// keep-alives come from the timer, the typed hooks carry what the
// positional ones do, and the duplicate window lets a session outlive any
// number of server packets.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dovetel/client.hpp"
#include "dovetel/session.hpp"
#include "session_state.hpp"
#include "support/memory_link.hpp"
#include "support/session_object_fixture.hpp"

namespace dovetel::test {
namespace {

using std::chrono::seconds;

using EventLoop = SessionObjectTest;

TEST_F(EventLoop, ProcessHandlesWhatWaitsAndReturnsAtOnceWhenNothingDoes) {
  EXPECT_FALSE(readable(client.fd(), 0));
  EXPECT_EQ(client.process(), ConnectionStatus::alive);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(sent().empty());

  // More than one call handles: the rest stays readable for the next turn.
  const int total = kMaxDatagramsPerProcess + 10;
  for (int i = 0; i < total; ++i) {
    link.send(ServerPacket(120, static_cast<std::uint16_t>(i + 1)).le32(77));
  }
  ASSERT_TRUE(readable(client.fd(), 0));
  EXPECT_EQ(client.process(), ConnectionStatus::alive);
  EXPECT_EQ(events.size(), static_cast<std::size_t>(kMaxDatagramsPerProcess));
  EXPECT_EQ(link.waiting_for_client(), 10u);
  EXPECT_TRUE(readable(client.fd(), 0));
  EXPECT_EQ(client.process(), ConnectionStatus::alive);
  EXPECT_EQ(events, times(total, "user_offline 77"));
  EXPECT_FALSE(readable(client.fd(), 0));
  // Each one acknowledged as it was handled.
  EXPECT_EQ(sent().size(), static_cast<std::size_t>(total) * 6);
}

TEST_F(EventLoop, ALostConnectionIsReportedOnceThenEveryCallReturnsAtOnce) {
  ASSERT_TRUE(client.set_status(kStatusOnline));
  // The network answers: nobody there. The read takes the error.
  link.fail_receives(std::make_error_code(std::errc::connection_refused));
  ASSERT_TRUE(readable(client.fd(), 0)) << "a pending error wakes the loop";
  logs.clear();
  EXPECT_EQ(client.process(), ConnectionStatus::lost);
  EXPECT_EQ(events, std::vector<std::string>{"disconnected (lost)"});
  EXPECT_EQ(logs, (std::vector<LogLine>{{1, "Connection terminated\n"}}));
  EXPECT_EQ(client.fd(), -1);

  // The obvious loop ends instead of spinning on a dead connection: every
  // further call reports the same and does nothing else.
  link.send(ServerPacket(120, 5).le32(77));
  for (int i = 0; i < 100000; ++i) {
    ASSERT_EQ(client.process(), ConnectionStatus::lost);
    ASSERT_EQ(client.on_timer(), ConnectionStatus::lost);
  }
  EXPECT_EQ(client.process_incoming(), ConnectionStatus::lost);
  EXPECT_EQ(client.poll_incoming(), ConnectionStatus::lost);
  EXPECT_EQ(link.waiting_for_client(), 1u) << "nothing read from a connection that is over";
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(logs.size(), 1u);
  EXPECT_EQ(client.timeout_ms(), -1);
  EXPECT_EQ(client.send_message(1002, "x").error, errc::connection_lost);
  EXPECT_EQ(client.status(), ConnectionStatus::lost);
  // Only the status change went out, before the end.
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(EventLoop, ARefusedLoginEndsTheWaitForTheLogin) {
  bool logged_in = false;
  client.hooks().on_logged_in = [&] { logged_in = true; };
  ASSERT_TRUE(client.login(kStatusOnline));
  link.send(ServerPacket(10, 1));
  link.send(ServerPacket(240, 1));
  ConnectionStatus status = ConnectionStatus::alive;
  // The loop an application writes: it ends, with the reason.
  int turns = 0;
  while (!logged_in && status == ConnectionStatus::alive) {
    ASSERT_LT(++turns, 10);
    ASSERT_TRUE(readable(client.fd(), 0));
    status = client.process();
  }
  EXPECT_EQ(status, ConnectionStatus::ended);
  EXPECT_EQ(std::count(events.begin(), events.end(), "disconnected (ended)"), 1);
  EXPECT_EQ(client.fd(), -1);
  EXPECT_EQ(client.in_flight(), 0u) << "nothing is sent again on a connection that is over";
  EXPECT_EQ(client.process(), ConnectionStatus::ended);
  EXPECT_EQ(client.login(kStatusOnline).error, errc::ended_by_server);
  EXPECT_EQ(std::count(events.begin(), events.end(), "disconnected (ended)"), 1);
}

// However a connection ends, on_disconnected says so once, with the status
// and the reason that status() and end_reason() give afterwards; sending
// again on the dead connection reports nothing more.
TEST_F(EventLoop, EveryEndIsReportedOnceWithWhy) {
  const auto refused = std::make_error_code(std::errc::connection_refused);
  const auto unreachable = std::make_error_code(std::errc::host_unreachable);
  const auto io_error = std::make_error_code(std::errc::io_error);
  struct Case {
    const char* name;
    std::function<void()> end;  // ends the connection, or tries to
    ConnectionStatus status;
    std::error_code reason;
  };
  const Case cases[] = {
      {"a failed read, nobody at the server's address",
       [&] {
         link.fail_receives(refused);
         EXPECT_EQ(client.process(), ConnectionStatus::lost);
       },
       ConnectionStatus::lost, refused},
      {"a failed read of any other kind",
       [&] {
         link.fail_receives(io_error);
         EXPECT_EQ(client.process(), ConnectionStatus::lost);
       },
       ConnectionStatus::lost, io_error},
      {"a send refused: nobody at the server's address",
       [&] {
         link.fail_sends(refused);
         EXPECT_EQ(client.set_status(kStatusOnline).error, errc::connection_lost);
       },
       ConnectionStatus::lost, refused},
      {"a send refused: the server's host unreachable",
       [&] {
         link.fail_sends(unreachable);
         EXPECT_EQ(client.send_message(1002, "x").error, errc::connection_lost);
       },
       ConnectionStatus::lost, unreachable},
      {"a resend refused",
       [&] {
         ASSERT_TRUE(client.send_message(1002, "x"));
         link.fail_sends(refused);
         EXPECT_EQ(fire(), ConnectionStatus::lost);
       },
       ConnectionStatus::lost, refused},
      {"the server's forced disconnect",
       [&] { EXPECT_EQ(deliver(ServerPacket(240, 7)), ConnectionStatus::ended); },
       ConnectionStatus::ended, make_error_code(errc::ended_by_server)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link.fail_sends({});
    ASSERT_FALSE(client.connect(link.client_end()));
    EXPECT_EQ(client.end_reason(), std::error_code{}) << "a new connection has not ended";
    events.clear();
    recorder.reasons.clear();
    c.end();
    const std::string line =
        c.status == ConnectionStatus::ended ? "disconnected (ended)" : "disconnected (lost)";
    EXPECT_EQ(events, std::vector<std::string>{line});
    EXPECT_EQ(recorder.reasons, std::vector<std::error_code>{c.reason});
    EXPECT_EQ(client.status(), c.status);
    EXPECT_EQ(client.end_reason(), c.reason);
    EXPECT_EQ(client.fd(), -1);
    // Reported once, whatever comes after.
    EXPECT_EQ(client.process(), c.status);
    EXPECT_EQ(client.on_timer(), c.status);
    EXPECT_FALSE(client.send_message(1002, "again"));
    EXPECT_EQ(events, std::vector<std::string>{line});
    EXPECT_EQ(client.end_reason(), c.reason);
    link.take_sent();
  }
  // A send that fails for a passing reason ends nothing.
  link.fail_sends({});
  ASSERT_FALSE(client.connect(link.client_end()));
  events.clear();
  link.fail_sends(std::make_error_code(std::errc::no_buffer_space));
  const SendResult r = client.send_message(1002, "x");
  EXPECT_EQ(client.status(), ConnectionStatus::alive);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(client.in_flight(), 1u) << "it goes out at its resend";
  link.fail_sends({});
  fire();
  EXPECT_EQ(sent(), std::vector<std::string>{"270/" + std::to_string(r.sequence)});
}

TEST_F(EventLoop, KeepAlivesComeFromTheTimerWhileLoggedIn) {
  EXPECT_EQ(client.next_deadline(), Clock::time_point::max()) << "not logged in: no keep-alive";
  impl_of(client).state.login_pending = true;
  deliver(ServerPacket(90, 1).le32(kOwnUin).raw(hex("7f 00 00 01")));
  const auto after_login = sent();
  ASSERT_EQ(after_login.size(), 8u);  // six acknowledgements, follow-up, contact list
  const Clock::time_point logged_in_at = clock.now;
  // The follow-up and the list are in flight; acknowledged, only the
  // keep-alive is left.
  for (const std::string& s : {after_login[6], after_login[7]}) {
    deliver(server_acks(static_cast<std::uint16_t>(std::stoi(s.substr(s.find('/') + 1)))));
  }
  EXPECT_EQ(client.next_deadline(), logged_in_at + kDefaultKeepAliveInterval);

  clock.now += kDefaultKeepAliveInterval - seconds(1);
  client.on_timer();
  EXPECT_TRUE(sent().empty());
  for (int round = 1; round <= 2; ++round) {
    fire();
    const auto keep_alive = sent();
    ASSERT_EQ(keep_alive.size(), 2u);
    EXPECT_EQ(keep_alive[0].substr(0, 5), "1070/");
    EXPECT_EQ(keep_alive[1].substr(0, 5), "1310/");
    EXPECT_EQ(client.in_flight(), 0u) << "keep-alives are not tracked";
    EXPECT_EQ(client.next_deadline(), logged_in_at + (round + 1) * kDefaultKeepAliveInterval);
  }
  client.set_keep_alive_interval(Clock::duration::zero());
  EXPECT_EQ(client.next_deadline(), Clock::time_point::max());
  clock.now += seconds(3600);
  client.on_timer();
  EXPECT_TRUE(sent().empty());
}

// The default session serves the record's two hook tables through one
// typed table: every server packet that reaches a positional hook reaches
// the typed hook of the record with the same values, positional first.
TEST(GlobalHooks, TypedHooksCarryWhatThePositionalHooksCarry) {
  MemoryLink link;
  session = ClientSession{};
  init_session(123456789, "secret");
  HookRecorder positional;
  HookRecorder typed;
  positional.install();
  typed.install(session.event_hooks);
  std::vector<std::string> order;
  session.hooks.on_user_offline = [&](Uin) { order.push_back("positional"); };
  session.event_hooks.on_user_offline = [&](Uin) { order.push_back("typed"); };
  ASSERT_FALSE(default_session().connect(link.client_end()));

  const Bytes packets[] = {
      ServerPacket(10, 5),
      ServerPacket(90, 1).le32(123456789).raw(hex("7f 00 00 01")),
      ServerPacket(110, 2).le32(4242).be32(0x0A000001).be32(4000).be32(0xC0000201).u8(4).le32(0x11),
      ServerPacket(420, 4).le32(4242).le32(0x13),
      ServerPacket(280, 6).le16(0).le32(4242).text("nick").text("Ann").text("Lee").text("a@b").u8(1),
      ServerPacket(140, 7).le16(0).le32(4243).text("n2").text("B").text("C").text("d@e").u8(0),
      ServerPacket(160, 8),
      ServerPacket(290, 9).le16(0).le32(4242).text("city").le16(7).u8(1).text("state").le16(8).u8(2)
          .text("home").text("page").text("about"),
      ServerPacket(260, 10).le32(4242).le16(1).le16(3).raw("hi").u8(0),
      ServerPacket(260, 11).le32(4242).le16(4).le16(9).raw("desc\xfehttp://x").u8(0),
      ServerPacket(220, 12).le32(4242).le16(2001).u8(2).u8(3).u8(4).u8(5).le16(6).le16(3)
          .raw("nk\xfe" "Fi\xfeLa\xfe" "em\xfereason").u8(0),
      ServerPacket(220, 13).le32(4242).le16(2002).u8(3).u8(4).u8(5).u8(6).le16(12).le16(3)
          .raw("nk\xfe" "Fi\xfeLa\xfe" "em\xfe").u8(0),
      ServerPacket(220, 14).le32(4242).le16(2003).u8(1).u8(2).u8(3).u8(4).le16(1).le16(3)
          .raw("old").u8(0),
  };
  session.login_pending = true;
  for (const Bytes& p : packets) {
    link.send(p);
    process_incoming();
  }
  std::vector<std::string> typed_plain;
  for (std::string e : typed.events) {
    const auto stored = e.find(" (stored)");
    if (stored != std::string::npos) e.erase(stored, 9);
    typed_plain.push_back(e);
  }
  EXPECT_EQ(typed_plain, positional.events);
  EXPECT_EQ(positional.events.size(), std::size(packets));  // one event per packet
  // Stored messages say so; online ones do not.
  EXPECT_EQ(std::count_if(typed.events.begin(), typed.events.end(),
                          [](const std::string& e) { return e.find("(stored)") != e.npos; }),
            3);
  link.send(ServerPacket(120, 3).le32(4242));
  process_incoming();
  EXPECT_EQ(order, (std::vector<std::string>{"positional", "typed"}));
  disconnect_server();
  session = ClientSession{};
}

// The series of stored messages: its begin and end reach the application
// around the messages, and its end is confirmed (the server then deletes
// every stored message it sent) only once every packet of the series has
// arrived, whatever the order; never when the session keeps them.
TEST_F(EventLoop, TheStoredSeriesIsConfirmedOnlyWhenWholeAndNotWhenKept) {
  client.set_acknowledged_sending(false);
  const auto stored = [](std::uint16_t sequence, const char* text) {
    return ServerPacket(220, sequence).le32(4242).le16(2001).u8(2).u8(3).u8(4).u8(5).le16(1)
        .le16(static_cast<std::uint16_t>(std::strlen(text) + 1)).raw(text).u8(0);
  };
  struct Case {
    const char* name;
    bool keep;
    std::vector<Bytes> packets;
    std::size_t confirmed_after;  // packets delivered before the confirmation; 0: never
  };
  const Bytes reply = ServerPacket(90, 10).le32(kOwnUin).raw(hex("7f 00 00 01"));
  const Case cases[] = {
      {"in order", false, {ServerPacket(540, 11), stored(12, "a"), stored(13, "b"), ServerPacket(230, 14)}, 4},
      {"kept on the server", true,
       {ServerPacket(540, 11), stored(12, "a"), stored(13, "b"), ServerPacket(230, 14)}, 0},
      {"a message lost, sent again after the end", false,
       {ServerPacket(540, 11), stored(13, "b"), ServerPacket(230, 14), stored(12, "a")}, 4},
      {"the begin lost, sent again after the end", false,
       {stored(12, "a"), stored(13, "b"), ServerPacket(230, 14), ServerPacket(540, 11)}, 4},
      {"a message never sent again", false,
       {ServerPacket(540, 11), stored(13, "b"), ServerPacket(230, 14), ServerPacket(120, 15).le32(7)}, 0},
      {"an empty series", false, {ServerPacket(540, 11), ServerPacket(230, 12)}, 2},
      // Without its begin and without a login reply the series has no known
      // start, and its end is confirmed as it comes.
      {"no known start", false, {stored(13, "b"), ServerPacket(230, 14)}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    impl_of(client).state.seen.clear();
    impl_of(client).state.stored_series = {};
    client.set_keep_stored_messages(c.keep);
    impl_of(client).state.login_pending = true;
    if (std::string_view(c.name) != "no known start") deliver(reply);
    sent();
    std::size_t confirmed_after = 0;
    for (std::size_t i = 0; i < c.packets.size(); ++i) {
      events.clear();
      deliver(c.packets[i]);
      const std::vector<std::string> out = sent();
      const bool confirmed = std::any_of(out.begin(), out.end(), [](const std::string& d) {
        return d.rfind("1090/", 0) == 0;
      });
      const bool ended = std::find(events.begin(), events.end(), "stored_end") != events.end();
      if (confirmed) {
        EXPECT_EQ(confirmed_after, 0u) << "confirmed twice";
        confirmed_after = i + 1;
      }
      // The application hears of the end exactly when it is confirmed, or
      // would be if the session did not keep the messages.
      EXPECT_EQ(ended, confirmed || (c.keep && c.packets[i] == c.packets.back())) << i;
      // Every packet is acknowledged as it arrives, whatever the series.
      EXPECT_EQ(std::count_if(out.begin(), out.end(),
                              [](const std::string& d) { return d.rfind("10/", 0) == 0; }),
                6);
    }
    EXPECT_EQ(confirmed_after, c.confirmed_after);
  }
}

TEST_F(EventLoop, ARegistrationReplyGivesTheSessionItsNewUin) {
  client.set_credentials(0, "new-password");
  const SendResult r = client.send_registration();
  ASSERT_TRUE(r);
  EXPECT_EQ(sent(), std::vector<std::string>{"1020/" + std::to_string(r.sequence)});
  // Too short to hold a UIN: no registration, neither of 0 nor of half a
  // number.
  deliver(ServerPacket(70, 1).le16(0).le16(0x2a));
  EXPECT_EQ(client.uin(), 0u);
  deliver(std::vector<Bytes>{ServerPacket(10, r.sequence), ServerPacket(70, 2).le16(0).le32(4711)});
  EXPECT_EQ(client.uin(), 4711u);
  EXPECT_EQ(std::count(events.begin(), events.end(), "registered 4711"), 1);
  EXPECT_EQ(client.in_flight(), 0u);
  // Only the answer to a request of this session counts, and only once.
  deliver(ServerPacket(70, 3).le16(0).le32(9999));
  EXPECT_EQ(client.uin(), 4711u);
}

// The window of recognised copies slides with the server's numbers: after
// 65,536 packets and more, every new packet is still taken as new, and a
// copy of a recent one is still recognised.
TEST_F(EventLoop, ASessionHearsEveryPacketOfALongLogin) {
  client.set_log_level(0);
  constexpr int kPackets = 70000;
  constexpr int kBatch = 200;
  int next = 0;
  std::uint16_t sequence = 1;
  while (next < kPackets) {
    const int batch = std::min(kBatch, kPackets - next);
    for (int i = 0; i < batch; ++i) {
      link.send(ServerPacket(120, sequence++).le32(static_cast<Uin>(next + i)));
    }
    next += batch;
    for (int turn = 0; turn < 10 && readable(client.fd(), 0); ++turn) client.process();
    ASSERT_EQ(events.size(), static_cast<std::size_t>(next));
    // Every packet handled as new and acknowledged.
    ASSERT_EQ(link.take_sent().size(), static_cast<std::size_t>(batch) * 6) << next;
  }
  for (int i = 0; i < kPackets; i += 997) {
    ASSERT_EQ(events[static_cast<std::size_t>(i)], "user_offline " + std::to_string(i));
  }
  // A copy of one of the last 32,768 is still a copy.
  deliver(ServerPacket(120, static_cast<std::uint16_t>(sequence - 100)).le32(1));
  EXPECT_EQ(events.size(), static_cast<std::size_t>(kPackets));
  EXPECT_EQ(sent(), times(6, "10/" + std::to_string(static_cast<std::uint16_t>(sequence - 100))));
}

TEST(DuplicateWindow, MarkingANumberForgetsTheOneHalfTheNumberSpaceAhead) {
  Session s;
  s.mark_seen(10);
  s.mark_seen(10 + 32768);
  EXPECT_FALSE(s.is_seen(10));
  EXPECT_TRUE(s.is_seen(10 + 32768));
  s.mark_seen(65535);
  EXPECT_FALSE(s.is_seen(32767));
  for (unsigned n = 0; n < 65536 + 100; ++n) s.mark_seen(static_cast<std::uint16_t>(n));
  // The last 32,768 marked are seen, the half before them is not.
  for (unsigned back = 1; back <= 32768; back += 511) {
    EXPECT_TRUE(s.is_seen(static_cast<std::uint16_t>(65536 + 100 - back))) << back;
  }
  EXPECT_FALSE(s.is_seen(static_cast<std::uint16_t>(65536 + 100 - 32769)));
  EXPECT_FALSE(s.is_seen(static_cast<std::uint16_t>(100)));
}

}  // namespace
}  // namespace dovetel::test
