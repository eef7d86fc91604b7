// A mailbox far bigger than the server's window of packets in flight, and
// bigger than the 65,536 numbers of a session, taken by the real dovetel
// program from the real dovetel-server: every message shown once.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "dovetel/protocol.hpp"
#include "end_to_end_fixture.hpp"
#include "support/program_run.hpp"
#include "support/raw_client.hpp"
#include "support/server_process.hpp"

namespace dovetel::test {
namespace {

using std::chrono::steady_clock;

constexpr char kTextPrefix[] = "stored message ";

std::string text_number(std::size_t i) { return kTextPrefix + std::to_string(i); }

// The last part of a long log.
std::string tail(const std::string& log) {
  return log.size() > 4000 ? log.substr(log.size() - 4000) : log;
}

// Sends messages 1..count from a logged-in client to an offline recipient,
// `window` of them waiting for their acknowledgement at a time, one copy
// each; one unacknowledged for a second goes again under its number. The
// server's log is read as they go, so that it never fills its pipe.
// Returns how many were acknowledged.
std::size_t store_messages(ServerProcess& server, RawClient& client, std::uint32_t recipient,
                           std::size_t count, std::size_t window) {
  struct Sent {
    std::size_t index;
    steady_clock::time_point at;
  };
  std::map<std::uint16_t, Sent> in_flight;
  std::size_t next = 1;
  std::size_t acked = 0;
  std::size_t looked_at = 0;
  auto progress = steady_clock::now();
  while (acked < count && steady_clock::now() - progress < std::chrono::seconds(10)) {
    while (in_flight.size() < window && next <= count) {
      const std::uint16_t sequence =
          client.send(client_cmd::send_message, text_message_body(recipient, text_number(next)));
      in_flight[sequence] = {next++, steady_clock::now()};
    }
    const auto now = steady_clock::now();
    for (auto& [sequence, sent] : in_flight) {
      if (now - sent.at < std::chrono::seconds(1)) continue;
      client.send_raw(client_packet(client_cmd::send_message, sequence, client.uin(),
                                    text_message_body(recipient, text_number(sent.index))));
      sent.at = now;
    }
    client.wait_for(server_cmd::ack, 200);
    client.take_queued();
    for (; looked_at < client.received.size(); ++looked_at) {
      const Bytes& p = client.received[looked_at];
      if (command_of(p) == server_cmd::ack && in_flight.erase(sequence_of(p)) > 0) {
        ++acked;
        progress = steady_clock::now();
      }
    }
    // The acknowledgements are kept no longer than they are needed.
    if (looked_at > 4096) {
      client.received.clear();
      looked_at = 0;
    }
    server.output();
  }
  return acked;
}

// 66,000 stored messages: more than the 32 the server has in flight at once,
// and, whatever random number the server's numbering for bob's session
// starts at, more than its 65,536 numbers, so it wraps during the series.
// Bob's confirmed run shows each once, exits 0, and the server deletes them
// all at his confirmation. (The run prints what arrives rather than saving
// it to an inbox, which would sync the disk once a message.)
TEST_F(EndToEnd, AMailboxLongerThanTheSequenceNumbersArrivesWholeAndOnce) {
  constexpr std::size_t kMessages = 66000;
  start({"--log-level", "1", "--mailbox-quota", std::to_string(kMessages)});
  {
    RawClient a(server.port(), alice.uin);
    ASSERT_TRUE(a.login(alice.password));
    ASSERT_TRUE(a.wait_for(server_cmd::x2));
    ASSERT_EQ(store_messages(server, a, bob.uin, kMessages, 128), kMessages)
        << tail(server.output());
  }

  const ProgramResult run = bob.send({"-c", "-w", "0.2", "-f", bob.messages("")});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(server.wait_for_output(std::to_string(bob.uin) + " confirmed " +
                                     std::to_string(kMessages) + " stored messages\n"));

  // One line for each: "Message from <alice>, <date> <time> (stored): <text>".
  std::vector<std::size_t> times(kMessages + 1, 0);
  const std::string head = "Message from " + std::to_string(alice.uin) + ", ";
  // Appended rather than joined with +, which draws a false bounds warning
  // from GCC 12 at -O2.
  std::string marker = " (stored): ";
  marker += kTextPrefix;
  std::size_t shown = 0;
  for (const std::string& line : lines_of(run.out)) {
    if (!line.starts_with(head)) continue;
    const std::size_t at = line.find(marker);
    ASSERT_NE(at, std::string::npos) << line;
    const std::size_t n = std::stoul(line.substr(at + marker.size()));
    ASSERT_TRUE(n >= 1 && n <= kMessages) << line;
    ++times[n];
    ++shown;
  }
  EXPECT_EQ(shown, kMessages);
  std::size_t missing = 0;
  std::size_t doubled = 0;
  for (std::size_t n = 1; n <= kMessages; ++n) {
    missing += times[n] == 0;
    doubled += times[n] > 1;
  }
  EXPECT_EQ(missing, 0u) << "messages not shown";
  EXPECT_EQ(doubled, 0u) << "messages shown more than once";
}

}  // namespace
}  // namespace dovetel::test
