// Acknowledged sending: the round-trip estimate and its time-out, the table of
// packets in flight, and a session object that sends once, sends again under
// the same number with a doubling wait, gives up after its attempts and
// reports each acknowledgement once. The clock is moved by hand throughout.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "dovetel/acknowledged.hpp"
#include "dovetel/client.hpp"
#include "dovetel/session.hpp"
#include "session_state.hpp"
#include "support/session_object_fixture.hpp"

namespace dovetel::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(RoundTripEstimator, FollowsTheSmoothedRoundTripWithinItsBounds) {
  const RetryPolicy policy{seconds(1), milliseconds(200), seconds(8), 6};
  const struct {
    const char* name;
    std::vector<milliseconds> samples;
    std::chrono::microseconds smoothed;
    std::chrono::microseconds variation;
    std::chrono::microseconds timeout;
  } cases[] = {
      {"no sample: the initial time-out", {}, milliseconds(0), milliseconds(0), seconds(1)},
      {"first sample R: SRTT = R, RTTVAR = R/2", {milliseconds(100)}, milliseconds(100),
       milliseconds(50), milliseconds(300)},
      {"a steady round trip narrows the variation", {milliseconds(100), milliseconds(100)},
       milliseconds(100), std::chrono::microseconds(37500), milliseconds(250)},
      {"a slower sample moves both", {milliseconds(100), milliseconds(300)}, milliseconds(125),
       std::chrono::microseconds(87500), milliseconds(475)},
      {"a fast link stays at the floor", {milliseconds(10)}, milliseconds(10), milliseconds(5),
       milliseconds(200)},
      {"a slow link stops at the ceiling", {seconds(5)}, seconds(5), milliseconds(2500), seconds(8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoundTripEstimator e;
    e.reset(policy);
    for (auto sample : c.samples) e.sample(sample, policy);
    EXPECT_EQ(e.measured(), !c.samples.empty());
    EXPECT_EQ(e.smoothed(), c.smoothed);
    EXPECT_EQ(e.variation(), c.variation);
    EXPECT_EQ(e.timeout(), c.timeout);
  }
  RoundTripEstimator e;
  e.reset(RetryPolicy{milliseconds(50), milliseconds(200), seconds(8), 6});
  EXPECT_EQ(e.timeout(), milliseconds(200)) << "an initial time-out below the floor is raised";
}

TEST(InFlightTable, HoldsAFixedNumberOfPacketsAndFindsThemByNumber) {
  using detail::InFlightPacket;
  detail::InFlightTable table;
  const std::uint8_t bytes[3] = {1, 2, 3};
  const Clock::time_point t0{};
  for (std::size_t i = 0; i < kMaxInFlight; ++i) {
    InFlightPacket* p = table.add(static_cast<std::uint16_t>(100 + i), 270, bytes, sizeof bytes);
    ASSERT_NE(p, nullptr) << i;
    p->deadline = t0 + seconds(static_cast<int>(kMaxInFlight - i));  // the last added is due first
  }
  EXPECT_TRUE(table.full());
  EXPECT_EQ(table.add(999, 270, bytes, sizeof bytes), nullptr);
  EXPECT_EQ(table.find(999), nullptr);

  // A packet of a number still in the table replaces it, taking no slot.
  InFlightPacket* again = table.add(100, 1000, bytes, 2);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(table.size(), kMaxInFlight);
  EXPECT_EQ(table.find(100)->command, 1000);
  EXPECT_EQ(table.find(100)->size, 2u);
  again->deadline = t0 + seconds(100);

  EXPECT_EQ(table.earliest_deadline(), t0 + seconds(1));
  EXPECT_EQ(table.due(t0), nullptr);
  ASSERT_NE(table.due(t0 + seconds(2)), nullptr);
  EXPECT_EQ(table.due(t0 + seconds(2))->sequence, 100 + kMaxInFlight - 1);

  table.remove(*table.find(101));
  EXPECT_EQ(table.size(), kMaxInFlight - 1);
  EXPECT_EQ(table.find(101), nullptr);
  EXPECT_NE(table.add(999, 270, bytes, sizeof bytes), nullptr);

  std::vector<std::uint8_t> too_big(kCommandBufferSize + 1, 0);
  table.clear();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.add(1, 270, too_big.data(), too_big.size()), nullptr);
  EXPECT_EQ(table.earliest_deadline(), Clock::time_point::max());
  // An empty table gives its slots back; the next packet takes new ones.
  EXPECT_TRUE(table.holds_slots());
  table.release_if_empty();
  EXPECT_FALSE(table.holds_slots());
  ASSERT_NE(table.add(5, 270, bytes, sizeof bytes), nullptr);
  EXPECT_EQ(table.find(5)->size, sizeof bytes);
  table.release_if_empty();
  EXPECT_TRUE(table.holds_slots()) << "a table with a packet keeps its slots";
}

using AcknowledgedSending = SessionObjectTest;

TEST_F(AcknowledgedSending, AMessageGoesOutOnceAndAgainUnderItsNumberUntilAcknowledged) {
  const SendResult r = client.send_message(1002, "hello");
  ASSERT_TRUE(r) << r.error.message();
  const auto first = peer.receive_all(50);
  ASSERT_EQ(first.size(), 1u) << "one copy, not six";
  EXPECT_EQ(summary(first[0]), "270/" + std::to_string(r.sequence));
  EXPECT_EQ(client.in_flight(), 1u);

  // The first wait is the initial time-out: nothing measured yet.
  EXPECT_EQ(client.next_deadline() - clock.now, seconds(1));
  clock.now += milliseconds(999);
  client.on_timer();
  EXPECT_TRUE(peer.receive_all(20).empty()) << "not due yet";
  fire();
  const auto second = peer.receive_all(50);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0], first[0]) << "the same bytes under the same number";

  // The server acknowledges both copies, each with six datagrams of its
  // own: reported once.
  events.clear();
  deliver(server_acks(r.sequence, 12));
  client.process();
  EXPECT_EQ(std::count(events.begin(), events.end(), "server_ack " + std::to_string(r.sequence)),
            12);
  EXPECT_EQ(std::count(events.begin(), events.end(),
                       "acked " + std::to_string(r.sequence) + " message attempts=2"),
            1);
  EXPECT_EQ(client.in_flight(), 0u);
  // Karn's rule: a packet sent twice is not measured.
  EXPECT_FALSE(client.round_trip().measured());
  EXPECT_EQ(client.next_deadline(), Clock::time_point::max());
  EXPECT_EQ(client.timeout_ms(), -1);
}

TEST_F(AcknowledgedSending, TheWaitAdaptsToTheMeasuredRoundTrip) {
  const SendResult r = client.send_message(1002, "hello");
  sent();
  clock.now += milliseconds(40);
  deliver(server_acks(r.sequence));
  ASSERT_TRUE(client.round_trip().measured());
  EXPECT_EQ(client.round_trip().smoothed(), milliseconds(40));
  // 40 ms + 4 * 20 ms is below the floor.
  EXPECT_EQ(client.round_trip().timeout(), milliseconds(200));

  // The next packet waits the measured time-out, not the initial second.
  const SendResult next = client.set_status(kStatusOnline);
  ASSERT_TRUE(next);
  EXPECT_EQ(client.next_deadline() - clock.now, milliseconds(200));
  EXPECT_EQ(client.timeout_ms(), 200);
  clock.now += std::chrono::microseconds(199500);
  EXPECT_EQ(client.timeout_ms(), 1) << "rounded up, never early";
  clock.now += std::chrono::microseconds(500);
  EXPECT_EQ(client.timeout_ms(), 0);
}

TEST_F(AcknowledgedSending, EachResendWaitsTwiceAsLongUpToTheCeilingThenGivesUp) {
  client.set_acknowledged_sending(true, RetryPolicy{seconds(1), milliseconds(200), seconds(3), 4});
  const SendResult r = client.send_message(1002, "hello");
  ASSERT_TRUE(r);
  std::vector<Clock::duration> waits;
  Clock::time_point last = clock.now;
  for (int i = 0; i < 4; ++i) {
    waits.push_back(client.next_deadline() - last);
    last = client.next_deadline();
    fire();
  }
  EXPECT_EQ(waits, (std::vector<Clock::duration>{seconds(1), seconds(2), seconds(3), seconds(3)}));
  EXPECT_EQ(sent(), times(4, "270/" + std::to_string(r.sequence)))
      << "four sends in all: the first and three resends";
  EXPECT_EQ(events, std::vector<std::string>{"gave_up " + std::to_string(r.sequence) +
                                             " message attempts=4"});
  EXPECT_NE(std::find(logs.begin(), logs.end(),
                      LogLine{2, "Packet " + std::to_string(r.sequence) +
                                     " (command 270) not acknowledged after 4 sends\n"}),
            logs.end());
  // Given up once: nothing more is sent or reported.
  EXPECT_EQ(client.in_flight(), 0u);
  clock.now += seconds(60);
  client.on_timer();
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(events.size(), 1u);
  // A late acknowledgement of a packet given up reports nothing.
  deliver(server_acks(r.sequence));
  EXPECT_EQ(events.back(), "server_ack " + std::to_string(r.sequence));
}

// Every packet the server acknowledges is tracked; keep-alives (the next
// follows anyway) and the logout are not. The acknowledgement names the
// operation, and the tag the application gave the send.
TEST_F(AcknowledgedSending, EveryAcknowledgedCommandIsSentAgainUntilAcknowledged) {
  const struct {
    const char* name;
    std::uint16_t command;
    const char* reported;  // what on_acked names after the sequence number
    std::function<SendResult(Session&)> send;
  } cases[] = {
      {"login", 1000, "login attempts=2", [](Session& s) { return s.login(kStatusOnline); }},
      {"text message", 270, "message attempts=2 tag=11",
       [](Session& s) { return s.send_message(5, "x", 11); }},
      {"URL message", 270, "URL message attempts=2 tag=12",
       [](Session& s) { return s.send_url(5, "http://x", "d", 12); }},
      {"authorization grant", 270, "authorization attempts=2 tag=13",
       [](Session& s) { return s.grant_authorization(5, 13); }},
      {"contact list", 1030, "contact list attempts=2",
       [](Session& s) { return s.send_contact_list(); }},
      {"visible list", 1710, "visible list attempts=2",
       [](Session& s) {
         s.add_contact(5);
         s.set_contact_visible(5);
         return s.send_visible_list();
       }},
      {"login follow-up", 1100, "login follow-up attempts=2",
       [](Session& s) { return s.send_login_followup(); }},
      {"stored messages confirmed", 1090, "stored-message confirmation attempts=2",
       [](Session& s) { return s.confirm_old_messages(); }},
      {"status", 1240, "status change attempts=2", [](Session& s) { return s.set_status(1); }},
      {"UIN command", 1340, "UIN command attempts=2",
       [](Session& s) { return s.send_uin_command(5); }},
      {"information request", 1120, "information request attempts=2 tag=14",
       [](Session& s) { return s.request_info(5, 14); }},
      {"extended information request", 1130, "extended information request attempts=2 tag=15",
       [](Session& s) { return s.request_ext_info(5, 15); }},
      {"search by UIN", 1050, "search attempts=2 tag=16",
       [](Session& s) { return s.search_by_uin(5, 16); }},
      {"search by names", 1060, "search attempts=2 tag=17",
       [](Session& s) { return s.search_by_names("e", "n", "f", "l", 17); }},
      {"own details", 1290, "own details attempts=2 tag=18",
       [](Session& s) { return s.update_own_info(OwnInfo{}, 18); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    const SendResult r = c.send(client);
    ASSERT_TRUE(r) << r.error.message();
    const auto first = peer.receive_all(30);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(summary(first[0]), std::to_string(c.command) + "/" + std::to_string(r.sequence));
    fire();
    const auto again = peer.receive_all(30);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0], first[0]);
    deliver(server_acks(r.sequence));
    EXPECT_EQ(events.back(), "acked " + std::to_string(r.sequence) + " " + c.reported);
    EXPECT_EQ(client.in_flight(), 0u);
  }

  const std::pair<const char*, std::function<SendResult(Session&)>> untracked[] = {
      {"keep-alive", [](Session& s) { return s.send_keep_alive(); }},
      {"logout", [](Session& s) { return s.logout(); }},
  };
  for (const auto& [name, send] : untracked) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(send(client));
    EXPECT_FALSE(sent().empty());
    EXPECT_EQ(client.in_flight(), 0u);
    EXPECT_EQ(client.next_deadline(), Clock::time_point::max());
  }
}

TEST_F(AcknowledgedSending, AFullTableRefusesWithoutUsingANumber) {
  std::vector<std::uint16_t> numbers;
  for (std::size_t i = 0; i < kMaxInFlight; ++i) {
    const SendResult r = client.send_message(1002, "m");
    ASSERT_TRUE(r) << i;
    numbers.push_back(r.sequence);
  }
  const std::uint16_t counter = impl_of(client).state.sequence;
  const SendResult refused = client.send_message(1002, "one too many");
  EXPECT_EQ(refused.error, errc::in_flight_full);
  EXPECT_EQ(client.set_status(1).error, errc::in_flight_full);
  EXPECT_EQ(client.login(kStatusOnline).error, errc::in_flight_full);
  EXPECT_EQ(impl_of(client).state.sequence, counter);
  EXPECT_EQ(sent().size(), kMaxInFlight);
  const std::vector<LogLine> refusals(logs.end() - 3, logs.end());
  EXPECT_EQ(refusals,
            (std::vector<LogLine>{
                {2, "Message refused: 32 packets await acknowledgement already\n"},
                {2, "Status change refused: 32 packets await acknowledgement already\n"},
                {2, "Login refused: 32 packets await acknowledgement already\n"}}));
  // Keep-alives are not tracked and still go out.
  EXPECT_TRUE(client.send_keep_alive());

  deliver(server_acks(numbers[5]));
  EXPECT_TRUE(client.send_message(1002, "now there is room"));
}

TEST_F(AcknowledgedSending, WithoutItTextMessagesGoOutSixTimesAndNeverAgain) {
  client.set_acknowledged_sending(false);
  const SendResult r = client.send_message(1002, "hello");
  ASSERT_TRUE(r);
  EXPECT_EQ(sent(), times(6, "270/" + std::to_string(r.sequence)));
  EXPECT_EQ(client.in_flight(), 0u);
  EXPECT_EQ(client.next_deadline(), Clock::time_point::max());
  deliver(server_acks(r.sequence));
  EXPECT_EQ(events, std::vector<std::string>{"server_ack " + std::to_string(r.sequence)});
}

// The global API sends as it always has unless the application turns
// acknowledged sending on for the default session.
class GlobalAcknowledgedSending : public ConnectedTest {
 protected:
  void SetUp() override {
    ConnectedTest::SetUp();
    init_session(7, "pw");
    default_session().set_clock(clock.source());
    const std::uint8_t hello = 0;
    send_packet(get_socket(), &hello, 1);
    ASSERT_TRUE(peer.receive());
  }
  void TearDown() override {
    default_session().set_clock(nullptr);
    ConnectedTest::TearDown();
  }
  ManualClock clock;
};

TEST_F(GlobalAcknowledgedSending, IsOffUntilTheApplicationTurnsItOn) {
  std::uint16_t sequence = send_message(1002, "hello");
  EXPECT_EQ(peer.receive_all(50).size(), 6u);
  EXPECT_EQ(default_session().next_deadline(), Clock::time_point::max());

  default_session().set_acknowledged_sending(true);
  sequence = send_message(1002, "hello");
  const auto once = peer.receive_all(50);
  ASSERT_EQ(once.size(), 1u);
  EXPECT_EQ(summary(once[0]), "270/" + std::to_string(sequence));
  clock.now = default_session().next_deadline();
  default_session().on_timer();
  const auto again = peer.receive_all(50);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0], once[0]);
}

}  // namespace
}  // namespace dovetel::test
