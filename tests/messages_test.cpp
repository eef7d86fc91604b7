// Messages: the three kinds the client sends, byte for byte, and the
// decoding of every kind the server delivers.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "dovetel/client.hpp"
#include "support/incoming_fixture.hpp"

namespace dovetel::test {
namespace {

// The byte order shown here is what the hand-written packets below rely on: 4242 is 0x1092, so the
// low byte 92 goes first.
constexpr Uin kPeerUin = 4242;  // 92 10 00 00 on the wire

// A message command as the fixture's session sends it: sequence 100, own
// UIN 123456789, recipient 4242, then the text and its zero byte.
Bytes message(std::uint16_t type, std::string_view text) {
  return sent_message_packet(kPeerUin, type, text);
}

// A text message goes out as six identical datagrams under one sequence number, so the expected
// list is one packet repeated. URL messages and grants are expected once and list their packet
// directly.
std::vector<Bytes> six(const Bytes& datagram) { return std::vector<Bytes>(6, datagram); }

// One send call and what it must cause. The rows are filled by position and the last two members
// have defaults, so a row that needs its own result must also spell out the conversion flag before
// it, as the grant does with 1 and then 20.
struct SendCase {
  const char* name;
  // Called in the loop only after the sequence number and the conversion flag are set; the result
  // depends on both.
  std::function<std::uint16_t()> send;
  std::vector<Bytes> datagrams;
  std::uint8_t cyrillic = 1;
  std::uint16_t result = 100;  // the sequence number; the grant gives its size
};

using SendMessages = IncomingTest;

TEST_F(SendMessages, EachKindByteForByte) {
  // These are static so that the lambdas in the table, which capture nothing, can still name them.
  static const std::string a511(511, 'a');
  static const std::string a600(600, 'a');
  static const std::string d600(600, 'd');
  static const std::string u600(600, 'u');
  const SendCase cases[] = {
      {"text: six copies of one packet", [] { return send_message(kPeerUin, "hi"); },
       six(hex("02 00 0e 01 64 00 15 cd 5b 07  92 10 00 00  01 00  03 00  68 69 00"))},
      {"empty text: a lone zero byte", [] { return send_message(kPeerUin, ""); },
       six(message(1, ""))},
      {"511 characters go whole", [] { return send_message(kPeerUin, a511.c_str()); },
       six(message(1, a511))},
      {"a longer text is cut to 511", [] { return send_message(kPeerUin, a600.c_str()); },
       six(message(1, a511))},
      {"KOI8-R letters go out as Windows-1251",
       [] { return send_message(kPeerUin, "\xC1\xE1 \xD1"); }, six(message(1, "\xE0\xC0 \xFF"))},
      {"conversion off: bytes as given", [] { return send_message(kPeerUin, "\xC1\xE1"); },
       six(message(1, "\xC1\xE1")), 0},
      {"URL: description, separator, URL; sent once",
       [] { return send_url(kPeerUin, "http://x", "see"); },
       {hex("02 00 0e 01 64 00 15 cd 5b 07  92 10 00 00  04 00  0d 00"
            "  73 65 65 fe 68 74 74 70 3a 2f 2f 78 00")}},
      {"URL with an empty description begins with the separator",
       [] { return send_url(kPeerUin, "u", ""); },
       {message(4, "\xFEu")}},
      {"URL message with an empty URL ends with the separator",
       [] { return send_url(kPeerUin, "", "d"); },
       {message(4, "d\xFE")}},
      {"only the URL is converted",
       [] { return send_url(kPeerUin, "\xC1", "\xC1"); },
       {message(4, "\xC1\xFE\xE0")}},
      {"long texts: the URL whole to 511, the description cut to fit 1014 bytes",
       [] { return send_url(kPeerUin, u600.c_str(), d600.c_str()); },
       {message(4, std::string(483, 'd') + "\xFE" + std::string(511, 'u'))}},
      {"a long description with a short URL is cut to 511",
       [] { return send_url(kPeerUin, "u", d600.c_str()); },
       {message(4, std::string(511, 'd') + "\xFEu")}},
      {"authorization grant: the byte 3 and a zero",
       [] { return static_cast<std::uint16_t>(grant_authorization(kPeerUin)); },
       {hex("02 00 0e 01 64 00 15 cd 5b 07  92 10 00 00  08 00  02 00  03 00")},
       1,
       20},
  };
  for (const SendCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts again from the same number, because the expected packets have 100 (64 00)
    // written into them.
    session.sequence = kFirstSequence;
    session.cyrillic_conversion = c.cyrillic;
    const std::uint16_t result = c.send();
    const auto sent = answers_raw();
    // The whole list is compared, so a missing or an additional copy fails as well as a wrong
    // byte.
    EXPECT_EQ(sent, c.datagrams);
    EXPECT_EQ(result, c.result);
    // One call uses one number, however many copies of the packet it sends.
    EXPECT_EQ(session.sequence, kFirstSequence + 1);
    // Stops the test before sent[0] is read from an empty list.
    ASSERT_FALSE(sent.empty());
    EXPECT_LE(sent[0].size(), kMaxProxiedPacket);
  }
}

TEST_F(SendMessages, ConsecutiveMessagesTakeConsecutiveNumbers) {
  EXPECT_EQ(send_message(kPeerUin, "a"), 100);
  EXPECT_EQ(send_url(kPeerUin, "u", "d"), 101);
  EXPECT_EQ(send_message(kPeerUin, "b"), 102);
  // The largest 16-bit number is still used as it is, and the next one wraps to 0. A result of 0
  // from a send is therefore an ordinary sequence number and no sign of failure.
  session.sequence = 65535;
  EXPECT_EQ(send_message(kPeerUin, "c"), 65535);
  EXPECT_EQ(send_message(kPeerUin, "d"), 0);
}

// The two message calls return their sequence number whether or not anything could be sent, so
// their result can't reveal a lost connection. The grant returns the outcome of the send and turns
// negative.
TEST_F(SendMessages, WithoutAConnectionNumbersAreStillUsedAndTheGrantFails) {
  disconnect_server();
  EXPECT_EQ(send_message(kPeerUin, "a"), 100);
  EXPECT_EQ(send_url(kPeerUin, "u", "d"), 101);
  EXPECT_LT(grant_authorization(kPeerUin), 0);
  // Three calls from 100 lead to 103, so the failed grant has used up a number too.
  EXPECT_EQ(session.sequence, 103);
}

// Decoding, through stored messages (command 220) so that the time the
// hooks receive is the packet's: 04:05 on 3 February 2001.
Bytes stored(std::uint16_t sequence, std::uint16_t type, std::string_view text) {
  return stored_message_packet(sequence, kPeerUin, type, text);
}

// One stored message and what its decoding must leave behind. An empty log text marks a packet
// that must be refused; the loop then expects the bad packet line and no event.
struct DecodeCase {
  const char* name;
  std::uint16_t type;
  std::string text;
  std::string log;    // level 4, "" for a bad packet
  std::string event;  // "" for none
  std::uint8_t cyrillic = 1;
};

// The five places take the fields in their order in the packet; the log line and the hook use the
// same order.
const char* const kAuthLine =
    "4242 has requested your authorization to be added to their contact list, Nick: %s, "
    "First Name: %s, Last Name: %s, EMail: %s, Reason: %s\n";

std::string auth_line(const char* nick, const char* first, const char* last, const char* email,
                      const char* reason) {
  // Ample for the short fields in the table; snprintf would silently cut a longer line and the
  // comparison would then fail.
  char line[512];
  std::snprintf(line, sizeof line, kAuthLine, nick, first, last, email, reason);
  return line;
}

using DecodeMessages = IncomingTest;

TEST_F(DecodeMessages, EachKindIsSplitConvertedLoggedAndReported) {
  // The byte FE separates fields only in kinds 4, 6 and 12; in plain text it is a letter and
  // becomes C0. Rows whose last part keeps an FE switch conversion off, or that byte would turn
  // into C0 as well. The literals are broken after \xFE because a hexadecimal escape would swallow
  // a following letter such as B or f.
  const DecodeCase cases[] = {
      {"plain text", 1, "hello", "Instant message from 4242:\nhello\n",
       "message 4242 04:05 3.2.2001 'hello'"},
      {"plain text is converted to KOI8-R", 1, "\xE0\xC0", "Instant message from 4242:\n\xC1\xE1\n",
       "message 4242 04:05 3.2.2001 '\\xc1\\xe1'"},
      {"an authorization grant is plain text", 8, "\x03", "Instant message from 4242:\n\x03\n",
       "message 4242 04:05 3.2.2001 '\\x03'"},
      {"an unknown kind is plain text", 99,
       "a\xFE"
       "b",
       "Instant message from 4242:\na\xC0"
       "b\n",
       "message 4242 04:05 3.2.2001 'a\\xc0b'"},
      {"URL: first part after URL:, the hook gets the second part first", 4,
       "A\xFE"
       "B",
       "URL received from 4242, URL: A, Description: B",
       "url_message 4242 04:05 3.2.2001 url='B' description='A'"},
      {"URL: split at the first separator", 4,
       "A\xFE"
       "B\xFE"
       "C",
       "URL received from 4242, URL: A, Description: B\xFE"
       "C",
       "url_message 4242 04:05 3.2.2001 url='B\\xfeC' description='A'", 0},
      {"URL: both parts converted", 4, "\xE0\xFE\xE0",
       "URL received from 4242, URL: \xC1, Description: \xC1",
       "url_message 4242 04:05 3.2.2001 url='\\xc1' description='\\xc1'"},
      {"URL without a separator is bad", 4, "AB", "", ""},
      {"authorization request", 6,
       "nick\xFE"
       "first\xFE"
       "last\xFE"
       "mail\xFE"
       "why",
       auth_line("nick", "first", "last", "mail", "why"),
       "auth_request 4242 04:05 3.2.2001 'nick' 'first' 'last' 'mail' 'why'"},
      {"authorization request ending at its fourth separator: empty reason", 6,
       "n\xFE"
       "f\xFE"
       "l\xFE"
       "e\xFE",
       auth_line("n", "f", "l", "e", ""), "auth_request 4242 04:05 3.2.2001 'n' 'f' 'l' 'e' ''"},
      {"authorization request: separators after the fourth stay in the reason", 6,
       "n\xFE"
       "f\xFE"
       "l\xFE"
       "e\xFE"
       "a\xFE"
       "b",
       auth_line("n", "f", "l", "e",
                 "a\xFE"
                 "b"),
       "auth_request 4242 04:05 3.2.2001 'n' 'f' 'l' 'e' 'a\\xfeb'", 0},
      {"authorization request: all but the nick converted", 6,
       "\xE0\xFE\xE0\xFE\xE0\xFE\xE0\xFE\xE0", auth_line("\xE0", "\xC1", "\xC1", "\xC1", "\xC1"),
       "auth_request 4242 04:05 3.2.2001 '\\xe0' '\\xc1' '\\xc1' '\\xc1' '\\xc1'"},
      {"authorization request with three separators is bad", 6,
       "n\xFE"
       "f\xFE"
       "l\xFE"
       "e",
       "", ""},
      {"added: four fields, the rest ignored", 12,
       "n\xFE"
       "f\xFE"
       "l\xFE"
       "e\xFE"
       "x\xFE"
       "y",
       "4242 has added you to their contact list, Nick: n, First Name: f, Last Name: l, EMail: e\n",
       "added 4242 04:05 3.2.2001 'n' 'f' 'l' 'e'"},
      {"added: all but the nick converted", 12, "\xE0\xFE\xE0\xFE\xE0\xFE\xE0\xFE",
       "4242 has added you to their contact list, Nick: \xE0, First Name: \xC1, Last Name: \xC1, "
       "EMail: \xC1\n",
       "added 4242 04:05 3.2.2001 '\\xe0' '\\xc1' '\\xc1' '\\xc1'"},
      {"added with three separators is bad", 12,
       "n\xFE"
       "f\xFE"
       "l\xFE"
       "e",
       "", ""},
      {"added without separators is bad", 12, "nfle", "", ""},
  };
  // Each row has its own number, so its acknowledgements can't be mistaken for those of the row
  // before.
  std::uint16_t sequence = 1;
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    session.cyrillic_conversion = c.cyrillic;
    // Both lists grow with each delivery, so they are emptied to leave only what this row causes.
    logs.clear();
    events.clear();
    deliver(stored(sequence, c.type, c.text));
    if (c.log.empty()) {
      // A refused packet is reported at level 2 and reaches no hook, yet the acknowledging line
      // still follows.
      EXPECT_EQ(logs, (std::vector<LogLine>{{2, "Bad packet!\n"}, {4, "Acking\n"}}));
      EXPECT_EQ(events, std::vector<std::string>{});
    } else {
      EXPECT_EQ(logs, (std::vector<LogLine>{{4, c.log}, {4, "Acking\n"}}));
      EXPECT_EQ(events, std::vector<std::string>{c.event});
    }
    // Good and bad packets alike are acknowledged six times with their own number.
    EXPECT_EQ(answers(), times(6, "10/" + std::to_string(sequence)));
    ++sequence;
  }
}

// The text "hey" takes four bytes with its zero, and none of the three counts says so. The same
// value serves as the sequence number, which keeps the packets distinct.
TEST_F(DecodeMessages, TheLengthFieldIsNotConsulted) {
  for (std::uint16_t length : {0, 1, 0xFFFF}) {
    SCOPED_TRACE(length);
    events.clear();
    deliver(ServerPacket(260, length).le32(kPeerUin).le16(1).le16(length).raw("hey").u8(0));
    ASSERT_EQ(events.size(), 1u);
    // Only the end is compared, because this packet carries no time that the expected text could
    // name.
    EXPECT_TRUE(events[0].ends_with(" 'hey'")) << events[0];
  }
}

// The log line holds at most 1023 characters. Its heading takes 27, so 996 of the text remain and
// the closing line break is lost; the hook gets the full 1000.
TEST_F(DecodeMessages, ALongTextIsCutInTheLogButWholeInTheHook) {
  const std::string text(1000, 'x');
  deliver(stored(1, 1, text));
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs[0].text, "Instant message from 4242:\n" + std::string(1023 - 27, 'x'));
  EXPECT_EQ(events, std::vector<std::string>{"message 4242 04:05 3.2.2001 '" + text + "'"});
}

TEST_F(DecodeMessages, LogLevelsHideLinesButNeverHooks) {
  session.log_level = 3;
  deliver(stored(1, 1, "a"));
  EXPECT_EQ(logs, std::vector<LogLine>{});
  EXPECT_EQ(events.size(), 1u);

  session.log_level = 1;
  // Bad, but its level 2 line is hidden at level 1.
  deliver(stored(2, 4, "no separator"));
  deliver(stored(3, 12,
                 "n\xFE"
                 "f\xFE"
                 "l\xFE"
                 "e\xFE"));
  EXPECT_EQ(logs, std::vector<LogLine>{});
  // The lists were not cleared in between: the first message and the added notice make two, and
  // the bad URL message adds none.
  EXPECT_EQ(events.size(), 2u);
}

// This hook replaces the recording one and sends from within the delivery. The grant takes number
// 100 and arrives before the six acknowledgements, which must still carry 9, the number of the
// packet being decoded.
TEST_F(DecodeMessages, AHookMayAnswerFromInsideTheDecoder) {
  session.hooks.on_auth_request = [](Uin uin, std::uint8_t, std::uint8_t, std::uint8_t,
                                     std::uint8_t, std::uint16_t, const char*, const char*,
                                     const char*, const char*,
                                     const char*) { grant_authorization(uin); };
  deliver(stored(9, 6,
                 "n\xFE"
                 "f\xFE"
                 "l\xFE"
                 "e\xFE"
                 "please"));
  EXPECT_EQ(answers(), std::vector<std::string>{"270/100"} + times(6, "10/9"));
}

}  // namespace
}  // namespace dovetel::test
