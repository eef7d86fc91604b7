// A flood of repeated and malformed datagrams at a running dovetel: each is
// acknowledged as it arrives, a repeated message is shown once, nothing
// ends the run, and a message sent after the flood still comes through.
#include <map>
#include <random>

#include "dovetel/protocol.hpp"
#include "program_fixture.hpp"
#include "support/raw_client.hpp"
#include "support/server_packet.hpp"

namespace dovetel::test {
namespace {

constexpr std::uint16_t kFloodMessageSequence = 5000;
constexpr std::uint16_t kLastMessageSequence = 9000;
constexpr int kFloodSize = 600;

// Commands a flood may not carry: those that end the session, log in
// anew (which forgets the numbers seen) or are never acknowledged.
bool excluded(std::uint16_t command) {
  return command == server_cmd::ack || command == server_cmd::new_uin ||
         command == server_cmd::force_disconnect || command == server_cmd::busy;
}

Bytes online_message(std::uint16_t sequence, const std::string& text) {
  return ServerPacket(server_cmd::online_message, sequence)
      .le32(1001)
      .le16(message_type::text)
      .le16(static_cast<std::uint16_t>(text.size() + 1))
      .raw(text)
      .u8(0);
}

// The flood, in order: repeats of one message (whole, or with other bytes
// behind its number), datagrams too short to hold a sequence number, and
// random bytes under every other command, cut short or running past what
// is read.
std::vector<Bytes> make_flood() {
  std::mt19937 random(20261216);
  auto byte = [&] { return static_cast<std::uint8_t>(random() & 0xFF); };
  std::vector<Bytes> flood = {online_message(kFloodMessageSequence, "flood test")};
  std::uint16_t next_sequence = kFloodMessageSequence + 1;
  for (int i = 0; i < kFloodSize; ++i) {
    Bytes d;
    switch (i % 5) {
      case 0:
        d = flood.front();
        break;
      case 1:  // the same number, other contents: still a repeat
        d = ServerPacket(server_cmd::online_message, kFloodMessageSequence);
        for (int n = static_cast<int>(random() % 40); n > 0; --n) d.push_back(byte());
        break;
      case 2: {  // 1..4 bytes: the number reads as 0
        d.resize(1 + random() % 4);
        for (auto& b : d) b = byte();
        if (d.size() > 3 && excluded(static_cast<std::uint16_t>(d[2] | d[3] << 8))) d[3] = 0x77;
        if (d.size() == 3 && excluded(d[2])) d[2] = 0x77;
        break;
      }
      default: {
        std::uint16_t command;
        do {
          command = static_cast<std::uint16_t>(i % 3 == 0 ? random() & 0xFFFF : random() % 600);
        } while (excluded(command));
        d = ServerPacket(command, next_sequence++);
        for (int n = static_cast<int>(random() % 1100); n > 0; --n) d.push_back(byte());
        break;
      }
    }
    flood.push_back(d);
  }
  flood.push_back(online_message(kLastMessageSequence, "after the flood"));
  return flood;
}

// The sequence number a datagram's reader sees: missing bytes read as zero.
std::uint16_t read_sequence(const Bytes& d) {
  const std::uint8_t low = d.size() > 4 ? d[4] : 0;
  const std::uint8_t high = d.size() > 5 ? d[5] : 0;
  return static_cast<std::uint16_t>(low | high << 8);
}

using FloodTest = ProgramTest;

TEST_F(FloodTest, RepeatsAndGarbageAreAcknowledgedAndChangeNothing) {
  configure();
  // The whole flood comes during one drain, each datagram in answer to an
  // acknowledgement: a long chain, so a longer quiet period than one answer
  // needs.
  quiet_period = "1";
  const std::vector<Bytes> flood = make_flood();
  std::map<std::uint16_t, int> sent;  // datagrams per sequence number
  std::size_t next = 0;
  // One datagram at a time: the next goes out when the client has
  // acknowledged the last, so no socket buffer overflows on the way.
  auto send_next = [&](ScriptedServer& s) {
    if (next >= flood.size()) return;
    ++sent[read_sequence(flood[next])];
    s.send_raw(flood[next++]);
  };
  server.script = [&](const Bytes& datagram, ScriptedServer& s) {
    const std::uint16_t command = command_of(datagram);
    if (command == client_cmd::contact_list && next == 0) send_next(s);
    if (command == client_cmd::ack && next > 0 && next < flood.size() &&
        sequence_of(datagram) == read_sequence(flood[next - 1])) {
      send_next(s);
    }
  };

  const ProgramResult result = run({"-l", "4", "-f", message_file("")});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(next, flood.size()) << "the client stopped acknowledging";
  EXPECT_TRUE(result.out.ends_with("Logging out\n")) << result.out.substr(result.out.size() - 500);

  auto shown = [&](const std::string& text) {
    const std::string line = "4 Instant message from 1001:\n" + text + "\n";
    std::size_t count = 0;
    for (auto at = result.out.find(line); at != std::string::npos;
         at = result.out.find(line, at + 1)) {
      ++count;
    }
    return count;
  };
  EXPECT_EQ(shown("flood test"), 1u);
  EXPECT_EQ(shown("after the flood"), 1u);

  // Six acknowledgements for every datagram, repeats included.
  std::map<std::uint16_t, int> acknowledged;
  for (const Bytes& d : server.with_command(client_cmd::ack)) ++acknowledged[sequence_of(d)];
  for (const auto& [sequence, datagrams] : sent) {
    EXPECT_EQ(acknowledged[sequence], 6 * datagrams) << "sequence " << sequence;
  }
}

}  // namespace
}  // namespace dovetel::test
