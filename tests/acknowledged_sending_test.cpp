// Acknowledged sending: the round-trip estimate and its time-out, the table of
// packets in flight, and a session object that sends once, sends again under
// the same number with a doubling wait, gives up after its attempts and
// reports each acknowledgement once, and registration requests tracked on
// rules of their own. The clock is moved by hand throughout.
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
#include "support/memory_link.hpp"
#include "support/session_object_fixture.hpp"

namespace dovetel::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Each row resets an estimator, feeds its samples in order and checks all four readings. A later
// sample moves the variation by a quarter and the smoothed value by an eighth. For 100 ms then 300
// ms, the variation is 3/4 * 50 + 1/4 * 200 = 87.5 ms, the smoothed value is 7/8 * 100 + 1/8 * 300
// = 125 ms, and the time-out is 125 + 4 * 87.5 = 475 ms.
TEST(RoundTripEstimator, FollowsTheSmoothedRoundTripWithinItsBounds) {
  // The values are the initial time-out, the floor, the ceiling and the number of attempts. The
  // last two rows run into the bounds: 10 + 4 * 5 = 30 ms is raised to 200 ms, and 5 + 4 * 2.5 =
  // 15 s is cut to 8 s.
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
    // A new estimator for every row keeps one row's samples out of the next row's figures.
    RoundTripEstimator e;
    e.reset(policy);
    for (auto sample : c.samples) e.sample(sample, policy);
    EXPECT_EQ(e.measured(), !c.samples.empty());
    EXPECT_EQ(e.smoothed(), c.smoothed);
    EXPECT_EQ(e.variation(), c.variation);
    EXPECT_EQ(e.timeout(), c.timeout);
  }
  // The floor holds before any sample too: an initial time-out of 50 ms comes out as 200 ms.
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
    // Numbers run upwards from 100, one for each slot, so the table is exactly full when the loop
    // ends and the next new number must be turned away.
    InFlightPacket* p = table.add(static_cast<std::uint16_t>(100 + i), 270, bytes, sizeof bytes);
    ASSERT_NE(p, nullptr) << i;
    // Deadlines run against the order of adding: the packet numbered 100 is due last and the
    // highest number after one second. A search that simply took the first slot would fail the
    // checks below.
    p->deadline = t0 + seconds(static_cast<int>(kMaxInFlight - i));  // the last added is due first
  }
  EXPECT_TRUE(table.full());
  // A full table answers a new number with null and leaves no trace of it, which the lookup on the
  // next line confirms.
  EXPECT_EQ(table.add(999, 270, bytes, sizeof bytes), nullptr);
  EXPECT_EQ(table.find(999), nullptr);

  // A packet of a number still in the table replaces it, taking no slot.
  InFlightPacket* again = table.add(100, 1000, bytes, 2);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(table.size(), kMaxInFlight);
  EXPECT_EQ(table.find(100)->command, 1000);
  EXPECT_EQ(table.find(100)->size, 2u);
  // The replaced packet gets a deadline far beyond the others, so the earliest one still belongs
  // to the last packet added.
  again->deadline = t0 + seconds(100);

  EXPECT_EQ(table.earliest_deadline(), t0 + seconds(1));
  EXPECT_EQ(table.due(t0), nullptr);
  // After two seconds the deadline of the last packet added has passed and that of the one before
  // it has just been reached. The table must hand back the one with the earliest deadline, not
  // merely one that is due.
  ASSERT_NE(table.due(t0 + seconds(2)), nullptr);
  EXPECT_EQ(table.due(t0 + seconds(2))->sequence, 100 + kMaxInFlight - 1);

  // Taking out a single packet from the middle makes room for exactly the number that was refused
  // while the table was full.
  table.remove(*table.find(101));
  EXPECT_EQ(table.size(), kMaxInFlight - 1);
  EXPECT_EQ(table.find(101), nullptr);
  EXPECT_NE(table.add(999, 270, bytes, sizeof bytes), nullptr);

  // One byte more than the command buffer holds. The table has just been cleared, so the null can
  // only come from the size, and the earliest deadline of time_point::max() shows that nothing was
  // stored.
  std::vector<std::uint8_t> too_big(kCommandBufferSize + 1, 0);
  table.clear();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.add(1, 270, too_big.data(), too_big.size()), nullptr);
  EXPECT_EQ(table.earliest_deadline(), Clock::time_point::max());
  // Slots stay for the packets that come next: a table made as many as it
  // ever held at once. An empty table gives them back; the next packet
  // takes a new one.
  EXPECT_EQ(table.slots(), kMaxInFlight);
  // Three packets go into slots left over from the earlier fill, so the slot count must stay where
  // it was although only three are in use.
  for (std::uint16_t n = 1; n <= 3; ++n) ASSERT_NE(table.add(n, 270, bytes, sizeof bytes), nullptr);
  EXPECT_EQ(table.slots(), kMaxInFlight) << "free slots are used again";
  table.release_if_empty();
  EXPECT_EQ(table.slots(), kMaxInFlight) << "a table with packets keeps its slots";
  table.clear();
  table.release_if_empty();
  EXPECT_EQ(table.slots(), 0u);
  ASSERT_NE(table.add(5, 270, bytes, sizeof bytes), nullptr);
  EXPECT_EQ(table.slots(), 1u);
  // Only the packet's own three bytes are compared; whatever the buffer holds after them does not
  // matter here.
  EXPECT_EQ(std::vector<std::uint8_t>(table.find(5)->bytes.begin(),
                                      table.find(5)->bytes.begin() + 3),
            (std::vector<std::uint8_t>{1, 2, 3}));
}

using AcknowledgedSending = SessionObjectTest;

TEST_F(AcknowledgedSending, AMessageGoesOutOnceAndAgainUnderItsNumberUntilAcknowledged) {
  const SendResult r = client.send_message(1002, "hello");
  ASSERT_TRUE(r) << r.error.message();
  const auto first = link.take_sent();
  ASSERT_EQ(first.size(), 1u) << "one copy, not six";
  // A summary reads command/sequence, so this checks both the command 270 and that the number in
  // the result is the one on the wire.
  EXPECT_EQ(summary(first[0]), "270/" + std::to_string(r.sequence));
  EXPECT_EQ(client.in_flight(), 1u);

  // The first wait is the initial time-out: nothing measured yet.
  EXPECT_EQ(client.next_deadline() - clock.now, seconds(1));
  // One millisecond before the deadline the timer must do nothing. This also shows that on_timer
  // may be called early without harm, as an application's event loop may well do.
  clock.now += milliseconds(999);
  client.on_timer();
  EXPECT_TRUE(sent().empty()) << "not due yet";
  fire();
  const auto second = link.take_sent();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0], first[0]) << "the same bytes under the same number";

  // The server acknowledges both copies, each with six datagrams of its
  // own: reported once.
  events.clear();
  // Two copies times six datagrams gives twelve acknowledgements. The server_ack event comes for
  // each datagram, while the acked event comes once, because the first one takes the packet out of
  // the table.
  deliver(server_acks(r.sequence, 12));
  EXPECT_EQ(std::count(events.begin(), events.end(), "server_ack " + std::to_string(r.sequence)),
            12);
  EXPECT_EQ(std::count(events.begin(), events.end(),
                       "acked " + std::to_string(r.sequence) + " message attempts=2"),
            1);
  EXPECT_EQ(client.in_flight(), 0u);
  // Karn's rule: a packet sent twice is not measured.
  EXPECT_FALSE(client.round_trip().measured());
  // With nothing in flight the deadline is time_point::max() and the time-out is -1, which poll()
  // takes as waiting without limit.
  EXPECT_EQ(client.next_deadline(), Clock::time_point::max());
  EXPECT_EQ(client.timeout_ms(), -1);
}

TEST_F(AcknowledgedSending, TheWaitAdaptsToTheMeasuredRoundTrip) {
  const SendResult r = client.send_message(1002, "hello");
  sent();
  // The first sample is 40 ms, so the smoothed value is 40 ms and the variation half of it, 20 ms.
  // The packet went out once, which is what lets it be measured.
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
  // Half a millisecond remains of the 200 ms. Cutting it to 0 would wake the caller before the
  // packet is due and make it spin; rounding up gives 1, and 0 appears only once the deadline is
  // reached.
  clock.now += std::chrono::microseconds(199500);
  EXPECT_EQ(client.timeout_ms(), 1) << "rounded up, never early";
  clock.now += std::chrono::microseconds(500);
  EXPECT_EQ(client.timeout_ms(), 0);
}

// The wait doubles from 1 s to 2 s, and the next doubling to 4 s is cut to the 3 s ceiling. Four
// attempts mean four waits, because the last send is also given its time before the packet is
// given up.
TEST_F(AcknowledgedSending, EachResendWaitsTwiceAsLongUpToTheCeilingThenGivesUp) {
  client.set_acknowledged_sending(true, RetryPolicy{seconds(1), milliseconds(200), seconds(3), 4});
  const SendResult r = client.send_message(1002, "hello");
  ASSERT_TRUE(r);
  std::vector<Clock::duration> waits;
  Clock::time_point last = clock.now;
  for (int i = 0; i < 4; ++i) {
    // Each wait is the distance from one deadline to the next, starting at the moment of the first
    // send. The fourth pass through the loop reaches the give-up, so it sends nothing.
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
  // A minute later is well past any deadline the packet could have had, so a packet left behind in
  // the table would show itself as another send or a second event.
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
  // Each row gives the command number expected on the wire and the text expected in the acked
  // event. Rows without a tag in that text belong to calls that pass none.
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
         // The list needs at least one visible contact, since with nobody visible no packet goes
         // out and there would be nothing to track.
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
  // All rows share one session. Each ends with its packet acknowledged and the table empty, so the
  // next fire() can only concern the packet of its own row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    const SendResult r = c.send(client);
    ASSERT_TRUE(r) << r.error.message();
    const auto first = link.take_sent();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(summary(first[0]), std::to_string(c.command) + "/" + std::to_string(r.sequence));
    fire();
    const auto again = link.take_sent();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0], first[0]);
    deliver(server_acks(r.sequence));
    // The acked event is looked for at the end because the server_ack event for the same datagram
    // is reported before it.
    EXPECT_EQ(events.back(), "acked " + std::to_string(r.sequence) + " " + c.reported);
    EXPECT_EQ(client.in_flight(), 0u);
  }

  // These two must leave no packet in the table and no deadline. The check asks only that
  // something was sent, not for one datagram, because a keep-alive is a pair of packets.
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
  // The counter is read from the session's inner state, so that a number used up by a refused call
  // shows at once rather than as a gap in later packets.
  const std::uint16_t counter = impl_of(client).state.sequence;
  // Three different calls are tried against the full table. Each must fail before it takes a
  // number or sends anything, so the count of datagrams stays at kMaxInFlight.
  const SendResult refused = client.send_message(1002, "one too many");
  EXPECT_EQ(refused.error, errc::in_flight_full);
  EXPECT_EQ(client.set_status(1).error, errc::in_flight_full);
  EXPECT_EQ(client.login(kStatusOnline).error, errc::in_flight_full);
  EXPECT_EQ(impl_of(client).state.sequence, counter);
  EXPECT_EQ(sent().size(), kMaxInFlight);
  // The last three log lines are one for each refusal, in the order of the calls. Each line names
  // the operation that was turned away.
  const std::vector<LogLine> refusals(logs.end() - 3, logs.end());
  EXPECT_EQ(refusals,
            (std::vector<LogLine>{
                {2, "Message refused: 32 packets await acknowledgement already\n"},
                {2, "Status change refused: 32 packets await acknowledgement already\n"},
                {2, "Login refused: 32 packets await acknowledgement already\n"}}));
  // Keep-alives are not tracked and still go out.
  EXPECT_TRUE(client.send_keep_alive());

  // The sixth packet is acknowledged while the five before it still wait, so a slot becomes free
  // in any order and not just from the oldest on.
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
  // With no packet in flight the acknowledgement matches nothing: the server_ack event is still
  // reported, but no acked event follows.
  deliver(server_acks(r.sequence));
  EXPECT_EQ(events, std::vector<std::string>{"server_ack " + std::to_string(r.sequence)});
}

// A give-up names the operation and the application's tag, and the time
// from the first send to the give-up on the session's clock, however late
// the application ran the timer.
TEST_F(AcknowledgedSending, AGiveUpCarriesTheTagAndTheTimeSinceTheFirstSend) {
  // The expected time is the sum of all waits, including the one after the last send. The default
  // policy gives 1 + 2 + 4 + 8 + 8 + 8 = 31 s. With the timer 500 ms late, each new wait starts
  // when the timer ran, so three waits give 1.5 + 2.5 + 3.5 = 7.5 s.
  const struct {
    const char* name;
    RetryPolicy policy;
    std::function<SendResult(Session&)> send;
    Operation operation;
    std::uint64_t tag;
    Clock::duration late;  // how long after each deadline the timer runs
    Clock::duration elapsed;
  } cases[] = {
      {"a message, waits of 1, 2, 3 and 3 s",
       {seconds(1), milliseconds(200), seconds(3), 4},
       [](Session& s) { return s.send_message(5, "x", 31); },
       Operation::message,
       31,
       Clock::duration::zero(),
       seconds(9)},
      {"a URL message on the default policy", RetryPolicy{},
       [](Session& s) { return s.send_url(5, "http://x", "d", 32); }, Operation::url_message, 32,
       Clock::duration::zero(), seconds(1 + 2 + 4 + 8 + 8 + 8)},
      {"an information request, the timer late each time",
       {seconds(1), milliseconds(200), seconds(3), 3},
       [](Session& s) { return s.request_info(5, 33); },
       Operation::info_request,
       33,
       milliseconds(500),
       milliseconds(1500 + 2500 + 3500)},
      {"the own details, a tag of 64 bits",
       {milliseconds(200), milliseconds(200), milliseconds(200), 2},
       [](Session& s) { return s.update_own_info(OwnInfo{}, 0xFEDCBA9876543210u); },
       Operation::own_details,
       0xFEDCBA9876543210u,
       Clock::duration::zero(),
       milliseconds(400)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The policy changes between rows while nothing is in flight, as each row ends in a give-up.
    // No acknowledgement arrives in this test, so no measured round trip replaces the initial
    // time-out of a row.
    client.set_acknowledged_sending(true, c.policy);
    recorder.give_ups.clear();
    const Clock::time_point first_send = clock.now;
    const SendResult r = c.send(client);
    ASSERT_TRUE(r) << r.error.message();
    // The limit of 20 turns makes a session that does not give up fail the test instead of hanging
    // it. The longest row needs six turns.
    for (int turn = 0; turn < 20 && recorder.give_ups.empty(); ++turn) {
      clock.now = client.next_deadline() + c.late;
      client.on_timer();
    }
    ASSERT_EQ(recorder.give_ups.size(), 1u);
    const GiveUpEvent& g = recorder.give_ups[0];
    EXPECT_EQ(g.operation, c.operation);
    EXPECT_EQ(g.tag, c.tag);
    EXPECT_EQ(g.sequence, r.sequence);
    EXPECT_EQ(g.attempts, c.policy.max_attempts);
    EXPECT_EQ(g.elapsed, c.elapsed);
    EXPECT_EQ(clock.now - first_send, c.elapsed);
    // The turn that gives up sends nothing, so the datagrams number exactly the attempts.
    EXPECT_EQ(link.take_sent().size(), static_cast<std::size_t>(c.policy.max_attempts));
  }
}

// A registration request is tracked like an acknowledged packet, but on
// rules of its own: four requests 2.5 s apart whatever acknowledged sending
// says, each under a number of its own, settled by the server's answer
// (command 70 with the new UIN) and never by an acknowledgement.
class TrackedRegistration : public SessionObjectTest {
 protected:
  // The spacing is constant: it neither doubles nor follows the round trip.
  static constexpr Clock::duration kInterval = milliseconds(2500);

  // Registration starts from UIN 0, and the tests read client.uin() to see whether an answer has
  // been accepted.
  void SetUp() override {
    SessionObjectTest::SetUp();
    client.set_credentials(0, "new-password");
  }

  // The new UIN from the server.
  static Bytes answer(std::uint16_t sequence, Uin uin) {
    // After the header come 16 bits of zero and then the new UIN as 32 bits, low byte first.
    return ServerPacket(70, sequence).le16(0).le32(uin);
  }
  // The first request with the number `number` in place of its own.
  static Bytes renumbered(Bytes request, std::uint16_t number) {
    // The number sits at offsets 4 and 5, low byte first, so 0x0102 is written as 02 01.
    // Everything else stays the same, which lets a later request be compared with the first as a
    // whole.
    request.at(4) = static_cast<std::uint8_t>(number & 0xFF);
    request.at(5) = static_cast<std::uint8_t>(number >> 8);
    return request;
  }
};

TEST_F(TrackedRegistration, GoesOutFourTimesUnderNewNumbersThenGivesUp) {
  // Four settings must all lead to the same timetable. The quick policy, for one, would give up
  // after 400 ms if registration followed it, and the last row turns acknowledged sending off
  // while a request is already waiting.
  const struct {
    const char* name;
    bool acknowledged;
    RetryPolicy policy;
    std::uint64_t tag;
    bool switched_off_after_the_first = false;
  } cases[] = {
      {"acknowledged sending on", true, RetryPolicy{}, 41},
      {"acknowledged sending off", false, RetryPolicy{}, 42},
      {"a policy of two quick sends",
       true,
       {milliseconds(200), milliseconds(200), milliseconds(200), 2},
       43},
      {"acknowledged sending switched off after the first request", true, RetryPolicy{}, 44, true},
  };
  // Raised before each answer, so that no answer carries a server number used before and could
  // pass for a repeat.
  std::uint16_t server_sequence = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client.set_acknowledged_sending(c.acknowledged, c.policy);
    events.clear();
    logs.clear();
    recorder.give_ups.clear();
    const Clock::time_point first_send = clock.now;
    const SendResult r = client.send_registration(c.tag);
    ASSERT_TRUE(r) << r.error.message();
    const std::vector<Bytes> first = link.take_sent();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(summary(first[0]), "1020/" + std::to_string(r.sequence));
    if (c.switched_off_after_the_first) client.set_acknowledged_sending(false);
    EXPECT_EQ(client.in_flight(), 1u);
    for (int request = 2; request <= 4; ++request) {
      SCOPED_TRACE(request);
      // Request n is due (n - 1) * 2.5 s after the first: at 2.5, 5 and 7.5 s. Measuring from the
      // first send would reveal any drift between requests.
      ASSERT_EQ(client.next_deadline(), first_send + (request - 1) * kInterval);
      clock.now = client.next_deadline() - milliseconds(1);
      client.on_timer();
      EXPECT_TRUE(link.take_sent().empty()) << "not due yet";
      fire();
      // The same request; only its number is new.
      EXPECT_EQ(link.take_sent(),
                std::vector<Bytes>{
                    renumbered(first[0], static_cast<std::uint16_t>(r.sequence + request - 1))});
    }
    EXPECT_TRUE(recorder.give_ups.empty());
    // The fourth request also gets its 2.5 s, which puts the give-up at 10 s.
    EXPECT_EQ(client.next_deadline(), first_send + 4 * kInterval);
    fire();
    EXPECT_TRUE(link.take_sent().empty()) << "four requests, no fifth";
    ASSERT_EQ(recorder.give_ups.size(), 1u);
    const GiveUpEvent& g = recorder.give_ups[0];
    EXPECT_EQ(g.operation, Operation::registration);
    EXPECT_EQ(g.attempts, 4);
    EXPECT_EQ(g.tag, c.tag);
    // The last request went out under r.sequence + 3, but the application knows only the number it
    // was given, so the event has to carry that one.
    EXPECT_EQ(g.sequence, r.sequence) << "the number the result named";
    EXPECT_EQ(g.elapsed, seconds(10));
    EXPECT_NE(std::find(logs.begin(), logs.end(),
                        LogLine{1, "No reply to the registration after 4 requests\n"}),
              logs.end());
    EXPECT_EQ(client.in_flight(), 0u);
    EXPECT_EQ(client.next_deadline(), Clock::time_point::max());
    // An answer after the give-up finds no request waiting.
    deliver(answer(++server_sequence, 4711));
    // The UIN stays 0 and no registered event appears, so a late answer does not change who the
    // session belongs to.
    EXPECT_EQ(client.uin(), 0u);
    EXPECT_EQ(std::count(events.begin(), events.end(), "registered 4711"), 0);
  }
}

TEST_F(TrackedRegistration, TheAnswerSettlesItAndAcknowledgementsDoNot) {
  const struct {
    const char* name;
    int requests;  // sent before the answer comes
    bool acknowledged;
    std::uint64_t tag;
    Uin uin;
  } cases[] = {
      {"answered after the first request", 1, true, 51, 4711},
      {"answered after the second, acknowledged sending off", 2, false, 52, 4712},
      {"answered after the fourth, before the give-up", 4, true, 53, 4713},
  };
  std::uint16_t server_sequence = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer in the row before has set a UIN, so each row goes back to 0 first.
    client.set_credentials(0, "new-password");
    client.set_acknowledged_sending(c.acknowledged);
    events.clear();
    recorder.acks.clear();
    const Clock::time_point first_send = clock.now;
    const SendResult r = client.send_registration(c.tag);
    ASSERT_TRUE(r) << r.error.message();
    // The first request is already out, so requests - 1 firings bring the total to the number in
    // the row.
    for (int i = 1; i < c.requests; ++i) fire();
    ASSERT_EQ(link.take_sent().size(), static_cast<std::size_t>(c.requests));

    // The server acknowledges every request, each twice: still no answer.
    std::vector<Bytes> acks;
    // Every number used so far is acknowledged, not just the first, so a match on any of them
    // would show up as an acked event.
    for (int i = 0; i < c.requests; ++i) {
      for (const Bytes& a : server_acks(static_cast<std::uint16_t>(r.sequence + i), 2)) {
        acks.push_back(a);
      }
    }
    deliver(acks);
    EXPECT_TRUE(recorder.acks.empty());
    EXPECT_EQ(client.in_flight(), 1u);
    EXPECT_EQ(client.next_deadline(), first_send + c.requests * kInterval)
        << "the next request or the give-up still comes";
    EXPECT_EQ(client.uin(), 0u);

    // One second is less than the 2.5 s interval, so the answer comes before the next request or
    // the give-up is due.
    clock.now += seconds(1);
    events.clear();
    deliver(answer(++server_sequence, c.uin));
    // The registered event comes first, then acked with the number of the first request, whichever
    // request the answer followed.
    EXPECT_EQ(events, (std::vector<std::string>{
                          "registered " + std::to_string(c.uin),
                          "acked " + std::to_string(r.sequence) + " registration attempts=" +
                              std::to_string(c.requests) + " tag=" + std::to_string(c.tag)}));
    ASSERT_EQ(recorder.acks.size(), 1u);
    const AckEvent& a = recorder.acks[0];
    EXPECT_EQ(a.operation, Operation::registration);
    EXPECT_EQ(a.tag, c.tag);
    EXPECT_EQ(a.attempts, c.requests);
    // The time runs from the first request: 1 s after one request, 2.5 + 1 = 3.5 s after two, and
    // 7.5 + 1 = 8.5 s after four.
    EXPECT_EQ(a.elapsed, (c.requests - 1) * kInterval + seconds(1));
    EXPECT_EQ(client.uin(), c.uin);
    EXPECT_EQ(client.in_flight(), 0u);
    // The time the server took to register is no round trip to learn from.
    EXPECT_FALSE(client.round_trip().measured());
    // Nothing more goes out for it, and nothing more is reported.
    EXPECT_EQ(client.next_deadline(), Clock::time_point::max());
    clock.now += seconds(60);
    client.on_timer();
    EXPECT_TRUE(link.take_sent().empty());
    EXPECT_EQ(events.size(), 2u);
  }
}

// The global API sends as it always has unless the application turns
// acknowledged sending on for the default session.
class GlobalAcknowledgedSending : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    init_session(7, "pw");
    // The manual clock goes in before anything is sent, so the deadlines of the default session
    // follow the time set by the test.
    default_session().set_clock(clock.source());
    // connect() returns an error, so false means that it worked.
    ASSERT_FALSE(default_session().connect(link.client_end()));
  }
  // SessionTest's TearDown lets go of the link's end before the link goes.
  ManualClock clock;
  MemoryLink link;
};

TEST_F(GlobalAcknowledgedSending, IsOffUntilTheApplicationTurnsItOn) {
  std::uint16_t sequence = send_message(1002, "hello");
  EXPECT_EQ(link.take_sent().size(), 6u);
  EXPECT_EQ(default_session().next_deadline(), Clock::time_point::max());

  // The switch is made on a session already in use; the next message goes out as one copy and is
  // tracked.
  default_session().set_acknowledged_sending(true);
  sequence = send_message(1002, "hello");
  const auto once = link.take_sent();
  ASSERT_EQ(once.size(), 1u);
  EXPECT_EQ(summary(once[0]), "270/" + std::to_string(sequence));
  // Moving the clock exactly to the deadline is enough for the timer to send the packet again.
  clock.now = default_session().next_deadline();
  default_session().on_timer();
  const auto again = link.take_sent();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0], once[0]);
}

}  // namespace
}  // namespace dovetel::test
