// A session connected to a loopback peer that plays the server: deliver()
// sends one server datagram and lets process_incoming handle it, answers()
// lists what the client sent back, every hook records into `events` and
// every log line up to level 4 into `logs`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "hook_recorder.hpp"
#include "server_packet.hpp"
#include "session_fixture.hpp"

namespace dovetel::test {

class IncomingTest : public ConnectedTest {
 public:
  static constexpr Uin kOwnUin = 123456789;
  // The client's sequence counter at the start of each test.
  static constexpr std::uint16_t kFirstSequence = 100;

 protected:
  void SetUp() override;

  // Sends datagram to the client, waits (at most 2 s) until the client's
  // socket is readable and calls process_incoming once.
  void deliver(const Bytes& datagram);
  // Whether the client's socket has a datagram or an error waiting.
  bool client_readable(int timeout_ms);

  // Every datagram the client sent since the last call: the session sends
  // within the calls that handle what it is given, and on loopback what it
  // sent is queued at the peer when the call returns.
  std::vector<Bytes> answers_raw() { return peer.queued(); }
  // The same as "command/sequence", such as "10/5" for an acknowledgement
  // of server packet 5.
  std::vector<std::string> answers();

  HookRecorder recorder;
  std::vector<std::string>& events = recorder.events;
};

// A message command (270) as the fixture's session sends it: sequence
// kFirstSequence, own UIN kOwnUin, then the recipient, the type, the text
// and its zero byte.
Bytes sent_message_packet(Uin recipient, std::uint16_t type, std::string_view text);

// A stored message (command 220) from `from`, stored at 04:05 on
// 3 February 2001, with its text and the text's zero byte.
Bytes stored_message_packet(std::uint16_t sequence, Uin from, std::uint16_t type,
                            std::string_view text);

// "command/sequence" of a client datagram.
std::string summary(const Bytes& datagram);
// count copies of line.
std::vector<std::string> times(int count, const std::string& line);
// The six acknowledgements ("10/<sequence>") the global API sends for a
// server packet.
inline std::vector<std::string> acks(int sequence) {
  return times(6, "10/" + std::to_string(sequence));
}
// a + b
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b);

}  // namespace dovetel::test
