// Text encodings: the UTF-8 <-> Windows-1251 tables checked against the C
// library's iconv as an independent reference, the refusals, and a UTF-8
// session's texts on the wire in both directions.
#include <gtest/gtest.h>
#include <iconv.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dovetel/client.hpp"
#include "dovetel/session.hpp"
#include "dovetel/text_encoding.hpp"
#include "support/incoming_fixture.hpp"

namespace dovetel::test {
namespace {

// A whole text through iconv; nothing when iconv refuses any of it.
std::optional<std::string> iconv_text(const char* from, const char* to, const std::string& in) {
  iconv_t cd = iconv_open(to, from);
  // Failure comes back as the value -1, not as null. It throws, because nullopt here would look
  // like a refused character to the tests that compare against this result.
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv_open");
  std::string src = in;
  char dst[64];
  char* ip = src.data();
  char* op = dst;
  std::size_t il = src.size(), ol = sizeof dst;
  const std::size_t r = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  if (r == static_cast<std::size_t>(-1) || il != 0) return std::nullopt;
  return std::string(dst, static_cast<std::size_t>(op - dst));
}

// Writes one code point as UTF-8 by hand, so that the expected texts do not come from the library
// being tested. U+044F lies below 0x800: its upper bits 0x11 give the lead byte 0xD1, its low six
// bits 0x0F give 0x8F.
std::string utf8_of(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

// Returns the wire bytes, or nullopt on any error. detail is filled before the error check, so a
// refusal's code, offset and character still reach the caller.
std::optional<std::string> encode(TextEncoding encoding, const std::string& text,
                                  WireText* detail = nullptr) {
  char out[64];
  const WireText wire = encode_text(encoding, text, out, sizeof out);
  if (detail != nullptr) *detail = wire;
  if (!wire) return std::nullopt;
  return std::string(out, wire.length);
}

std::string decode(TextEncoding encoding, const std::string& wire) {
  char out[256];
  const DecodedText text = decode_text(encoding, wire, out, sizeof out);
  if (!text) throw std::runtime_error("decode_text: no room");
  return std::string(out, text.length);
}

// Compares the one-byte texts 1 to 0xFF with iconv. iconv refuses an unassigned byte, and value_or
// then puts in U+FFFD as the expected text.
TEST(TextEncodingTables, EveryWireByteReadsAsIconvReadsIt) {
  for (int b = 1; b <= 0xFF; ++b) {
    SCOPED_TRACE(b);
    const std::string byte(1, static_cast<char>(b));
    const auto reference = iconv_text("CP1251", "UTF-8", byte);
    // The one unassigned byte reads as U+FFFD rather than disappearing.
    EXPECT_EQ(decode(TextEncoding::utf8, byte), reference.value_or(utf8_of(0xFFFD)));
    // Pins down that 0x98 is the only byte iconv refuses, so the U+FFFD fallback cannot hide a
    // second gap.
    if (!reference) {
      EXPECT_EQ(b, 0x98);
    }
    // Bytes as they are without conversion.
    EXPECT_EQ(decode(TextEncoding::none, byte), byte);
  }
}

TEST(TextEncodingTables, EveryCharacterGoesOutAsIconvWritesItOrIsRefused) {
  int encodable = 0;
  // Tries the code points below U+3000 one by one, where all the characters of Windows-1251 lie,
  // and samples the rest. The step of 0x101 moves the low byte along as well as the page: U+3000,
  // U+3101, U+3202.
  for (char32_t c = 1; c <= 0x10FFFF; c = c < 0x3000 ? c + 1 : c + 0x101) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;  // not characters; refused below
    SCOPED_TRACE(static_cast<unsigned long>(c));
    const std::string text = utf8_of(c);
    WireText detail;
    const auto ours = encode(TextEncoding::utf8, text, &detail);
    const auto reference = iconv_text("UTF-8", "CP1251", text);
    // Both sides are optionals, so this holds when both refuse or when both give the same bytes.
    ASSERT_EQ(ours, reference);
    if (ours) {
      ++encodable;
    } else {
      EXPECT_EQ(detail.error, errc::not_encodable);
      EXPECT_EQ(detail.character, c);
      EXPECT_EQ(detail.offset, 0u);
    }
  }
  // ASCII without the zero byte, and the 127 assigned upper characters.
  EXPECT_EQ(encodable, 127 + 127);
}

// Only bytes from 0xC0 up are converted in this encoding: 0xC1, the KOI8-R letter а, goes out as
// 0xE0. Bytes 0x80 to 0xBF pass unchanged even where iconv would map them elsewhere, so iconv is
// the reference for the letters alone.
TEST(TextEncodingTables, KoiEightRTextsGoOutAsBeforeTheirLettersAsIconvMapsThem) {
  for (int b = 0x80; b <= 0xFF; ++b) {
    SCOPED_TRACE(b);
    const std::string byte(1, static_cast<char>(b));
    const auto wire = encode(TextEncoding::koi8_r, byte);
    ASSERT_TRUE(wire);
    if (b >= 0xC0) {
      EXPECT_EQ(wire, iconv_text("KOI8-R", "CP1251", byte));
    } else {
      EXPECT_EQ(wire, byte);  // the upper half below the letters stays put
    }
    EXPECT_EQ(decode(TextEncoding::koi8_r, *wire), byte);
    EXPECT_EQ(encode(TextEncoding::none, byte), byte);
  }
}

TEST(TextEncodingTables, UtfEightThereAndBackRestoresEveryCharacter) {
  for (int b = 1; b <= 0xFF; ++b) {
    // 0x98 decodes to U+FFFD, which Windows-1251 cannot write, so it has no way back.
    if (b == 0x98) continue;
    const std::string wire(1, static_cast<char>(b));
    EXPECT_EQ(encode(TextEncoding::utf8, decode(TextEncoding::utf8, wire)), wire) << b;
  }
}

TEST(TextEncodingRefusals, BytesThatAreNotUtfEightAreRefusedWhereTheyBegin) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t offset;
  };
  // The offset is where the faulty sequence starts, not where the fault shows: E2 82 cut short by
  // an ASCII a is reported at 0. That literal is split in two because an a directly after the
  // escape would be read as another hex digit.
  const Case cases[] = {
      {"a stray continuation byte", "ab\x80", 2},
      {"a sequence cut short at the end", "\xD0\xB0\xD0", 2},
      {"a sequence cut short by ASCII", "\xE2\x82" "a", 0},
      {"overlong two-byte slash", "\xC0\xAF", 0},
      {"overlong three-byte form", "x\xE0\x80\xAF", 1},
      {"overlong four-byte form", "\xF0\x82\x82\xAC", 0},
      {"a UTF-16 surrogate", "\xED\xA0\x80", 0},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0},
      {"a byte never in UTF-8", "\xFF", 0},
      {"KOI8-R letters", "\xC1\xC2", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WireText detail;
    EXPECT_FALSE(encode(TextEncoding::utf8, c.text, &detail));
    EXPECT_EQ(detail.error, errc::invalid_utf8);
    EXPECT_EQ(detail.offset, c.offset);
    // Nothing is lost in the other encodings: every byte goes.
    EXPECT_EQ(encode(TextEncoding::none, c.text), c.text);
  }
}

TEST(TextEncodingRefusals, ACharacterWithoutAWireFormIsNamedWithItsOffset) {
  WireText detail;
  // а fills bytes 0 and 1 and goes out as one byte; 中 starts at byte 2. That gives offset 2,
  // counted in the input, and length 1, counted in the output.
  EXPECT_FALSE(encode(TextEncoding::utf8, "\xD0\xB0\xE4\xB8\xAD", &detail));  // "а中"
  EXPECT_EQ(detail.error, errc::not_encodable);
  EXPECT_EQ(detail.character, U'\u4E2D');
  EXPECT_EQ(detail.offset, 2u);
  EXPECT_EQ(detail.length, 1u);  // what came before it
}

TEST(TextEncodingRefusals, OutOfRoomStopsAfterTheLastWholeCharacter) {
  char out[3];
  const std::string text = "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2";  // "прив"
  // Three bytes of room take п, р and и. Each is two bytes of input, so 6 are consumed, and offset
  // names в, the first character that did not fit, at the same place.
  const WireText wire = encode_text(TextEncoding::utf8, text, out, sizeof out);
  EXPECT_EQ(wire.error, errc::too_long);
  EXPECT_EQ(wire.length, 3u);
  EXPECT_EQ(wire.consumed, 6u);
  EXPECT_EQ(wire.offset, 6u);
  EXPECT_EQ(std::string(out, 3), "\xEF\xF0\xE8");

  const WireText koi = encode_text(TextEncoding::koi8_r, "abcd", out, sizeof out);
  EXPECT_EQ(koi.error, errc::too_long);
  EXPECT_EQ(koi.length, 3u);

  // Decoding needs three bytes of room for the widest character.
  char small[5];
  EXPECT_FALSE(decode_text(TextEncoding::utf8, "a\x85", small, 3));  // "a…" takes 4
  // The room given counts text bytes only: one for a and three for the ellipsis fill the 4
  // exactly, with none needed for a zero byte.
  const DecodedText fits = decode_text(TextEncoding::utf8, "a\x85", small, 4);
  ASSERT_TRUE(fits);
  EXPECT_EQ(std::string(small, fits.length), "a\xE2\x80\xA6");
  EXPECT_FALSE(decode_text(TextEncoding::none, "abc", small, 2));
}

// ---------------------------------------------------------------------------
// A UTF-8 session on the wire.

constexpr Uin kPeerUin = 4242;

// "Привет, мир" in UTF-8 and in Windows-1251.
const std::string kHelloUtf8 =
    "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBC\xD0\xB8\xD1\x80";
// Written out by hand, so the expected datagrams do not depend on the converter. Its 11 bytes, one
// per character, stand for 20 bytes of UTF-8.
const std::string kHelloWin = "\xCF\xF0\xE8\xE2\xE5\xF2, \xEC\xE8\xF0";

Bytes message(std::uint16_t type, std::string_view text) {
  return sent_message_packet(kPeerUin, type, text);
}
Bytes stored(std::uint16_t sequence, std::uint16_t type, std::string_view text) {
  return stored_message_packet(sequence, kPeerUin, type, text);
}

// Runs its tests with UTF-8 as the application's encoding. The base SetUp goes first so that it
// cannot undo the settings made here.
class Utf8Session : public IncomingTest {
 protected:
  void SetUp() override {
    IncomingTest::SetUp();
    session.text_encoding = TextEncoding::utf8;
    capture_logs(2);
  }
};

TEST_F(Utf8Session, TextsGoOutAsTheirExactWindows1251Bytes) {
  struct Case {
    const char* name;
    std::function<std::uint16_t()> send;
    std::vector<Bytes> datagrams;
  };
  // Static, so the lambda in the table can use it without a capture. Its 600 characters exceed the
  // 511 the global API lets through.
  static const std::string long_text = [] {
    std::string t;
    for (int i = 0; i < 600; ++i) t += "\xD0\xAF";  // 600 times "Я", 1,200 bytes
    return t;
  }();
  // A plain message is expected six times, a URL message once. The URL packet carries the
  // description first, then 0xFE, then the URL, the reverse of send_url's arguments. In the cut
  // case 511 wire bytes stand for 1,022 bytes of UTF-8.
  const Case cases[] = {
      {"a plain message, six copies",
       [] { return send_message(kPeerUin, kHelloUtf8.c_str()); },
       std::vector<Bytes>(6, message(1, kHelloWin))},
      {"a URL message: URL and description both converted",
       [] { return send_url(kPeerUin, "http://x/\xD1\x8F", kHelloUtf8.c_str()); },
       {message(4, kHelloWin + "\xFE" "http://x/\xFF")}},
      {"the global API cuts to 511 characters, never inside one",
       [] { return send_message(kPeerUin, long_text.c_str()); },
       std::vector<Bytes>(6, message(1, std::string(511, '\xDF')))},
      {"the euro sign and the ellipsis take one byte each",
       [] { return send_message(kPeerUin, "\xE2\x82\xAC\xE2\x80\xA6"); },
       std::vector<Bytes>(6, message(1, "\x88\x85"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // message() takes no sequence number, so each case has to start from the same one for its
    // bytes to match.
    session.sequence = kFirstSequence;
    EXPECT_EQ(c.send(), kFirstSequence);
    EXPECT_EQ(answers_raw(), c.datagrams);
  }
}

TEST_F(Utf8Session, ATextThatCannotGoIsRefusedWithoutANumberOrADatagram) {
  Session& s = default_session();
  struct Case {
    const char* name;
    std::function<SendResult()> send;
    errc error;
    const char* log;
  };
  // The logged byte position counts from 1: in the second text "ok " fills offsets 0 to 2, the bad
  // byte is at offset 3 and the line says byte 4. The 512-character text is one over the limit,
  // which the object API refuses and the global one would cut.
  const Case cases[] = {
      {"a character Windows-1251 lacks", [&s] { return s.send_message(kPeerUin, "ok \xE4\xB8\xAD"); },
       errc::not_encodable,
       "Message refused: the text holds U+4E2D, a character Windows-1251 lacks\n"},
      {"bytes that are not UTF-8", [&s] { return s.send_message(kPeerUin, "ok \xC1"); },
       errc::invalid_utf8, "Message refused: the text is not UTF-8 from its byte 4 on\n"},
      {"a description that cannot go",
       [&s] { return s.send_url(kPeerUin, "http://x", "\xF0\x9F\x98\x80"); },
       errc::not_encodable,
       "URL message refused: the text holds U+1F600, a character Windows-1251 lacks\n"},
      {"a URL that cannot go", [&s] { return s.send_url(kPeerUin, "http://\xE2\x98\x83", "d"); },
       errc::not_encodable,
       "URL message refused: the text holds U+2603, a character Windows-1251 lacks\n"},
      {"the object API refuses 512 characters", [&s] {
         static const std::string t = [] {
           std::string x;
           for (int i = 0; i < 512; ++i) x += "\xD0\xAF";
           return x;
         }();
         return s.send_message(kPeerUin, t.c_str());
       },
       errc::too_long, "Message refused: the text is too long for one packet\n"},
      {"a search name that cannot go",
       [&s] { return s.search_by_names("", "\xE2\x98\x83", "", ""); }, errc::not_encodable,
       "Search refused: the text holds U+2603, a character Windows-1251 lacks\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    session.sequence = kFirstSequence;
    const SendResult sent = c.send();
    EXPECT_EQ(sent.error, c.error);
    // A refusal comes before a number is taken, unlike set_status without a connection, which
    // still uses one up.
    EXPECT_EQ(session.sequence, kFirstSequence);
    EXPECT_TRUE(answers_raw().empty());
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].text, c.log);
  }
  // The global API refuses as well: no number, nothing sent.
  EXPECT_EQ(send_message(kPeerUin, "\xE4\xB8\xAD"), 0);
  EXPECT_EQ(session.sequence, kFirstSequence);
  EXPECT_TRUE(answers_raw().empty());
  // 511 characters of two bytes each still go whole.
  std::string t511;
  for (int i = 0; i < 511; ++i) t511 += "\xD0\xAF";
  // These 1,022 bytes of UTF-8 pass because they shrink to 511 on the wire; the limit is held
  // against the converted length.
  EXPECT_TRUE(s.send_message(kPeerUin, t511.c_str()));
}

TEST_F(Utf8Session, SearchAndOwnDetailsGoOutInWindows1251) {
  Session& s = default_session();
  // The arguments run e-mail, nick, first name, last name, while the packet puts the e-mail last.
  ASSERT_TRUE(s.search_by_names("e@x", "\xD0\xAF", "\xD1\x8F", ""));
  const auto sent = answers_raw();
  ASSERT_EQ(sent.size(), 1u);
  // The last bytes: nick, first name, last name, e-mail, each counted.
  const Bytes tail = Fields().text("\xDF").text("\xFF").text("").text("e@x").bytes();
  ASSERT_GE(sent[0].size(), tail.size());
  EXPECT_EQ(Bytes(sent[0].end() - static_cast<long>(tail.size()), sent[0].end()), tail);
}

TEST_F(Utf8Session, ReceivedTextsArriveInUtf8EveryFieldOfEveryKind) {
  // All the hooks append to one list, so got[n] belongs to the n-th datagram delivered, counting
  // from 0.
  std::vector<std::string> got;
  session.event_hooks.on_message = [&got](const MessageEvent& m) { got.push_back(m.text); };
  session.event_hooks.on_url_message = [&got](const UrlMessageEvent& m) {
    got.push_back(std::string(m.url) + "|" + m.description);
  };
  session.event_hooks.on_auth_request = [&got](const AuthRequestEvent& m) {
    got.push_back(std::string(m.nick) + "|" + m.first_name + "|" + m.reason);
  };
  session.event_hooks.on_info_reply = [&got](const UserInfoEvent& m) {
    got.push_back(std::string(m.nick) + "|" + m.first_name + "|" + m.last_name + "|" + m.email);
  };
  session.event_hooks.on_ext_info_reply = [&got](const ExtInfoEvent& m) {
    got.push_back(std::string(m.text1) + "|" + m.text5);
  };
  deliver(stored(1, 1, kHelloWin + "\r\n\x98"));
  deliver(stored(2, 4, "\xEE\xEF\xE8\xF1\xE0\xED\xE8\xE5\xFEhttp://x/\xFF"));
  // Five fields split by 0xFE; the hook above records the first, second and fifth, so L and @ do
  // not appear in got[2].
  deliver(stored(3, 6, "\xCD\xE8\xEA\xFE\xC8\xE2\xE0\xED\xFEL\xFE@\xFE\xEF\xEE\xE6\xE0\xEB\xF3\xE9\xF1\xF2\xE0"));
  deliver(ServerPacket(280, 4).le16(0).le32(77).text("\xDF").text("\xE0\xE1").text("\x85").text("e").u8(0));
  // The widest texts a datagram can bring: every byte three bytes wide.
  const std::string ellipses(990, '\x85');
  // Each 0x85 becomes the three bytes of an ellipsis, so 990 bytes arrive as 2,970, more than the
  // datagram that brought them. The final 0xB9 shows that texts after the large one are still
  // read.
  deliver(ServerPacket(290, 5)
              .le16(0)
              .le32(77)
              .text(ellipses)
              .le16(0)
              .u8(0)
              .text("")
              .le16(0)
              .u8(0)
              .text("")
              .text("")
              .text("\xB9"));
  std::string wide;
  for (int i = 0; i < 990; ++i) wide += "\xE2\x80\xA6";
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], kHelloUtf8 + "\r\n\xEF\xBF\xBD");
  EXPECT_EQ(got[1], "http://x/\xD1\x8F|\xD0\xBE\xD0\xBF\xD0\xB8\xD1\x81\xD0\xB0\xD0\xBD\xD0\xB8\xD0\xB5");
  // The nick is converted too: a UTF-8 application gets UTF-8 throughout.
  EXPECT_EQ(got[2], "\xD0\x9D\xD0\xB8\xD0\xBA|\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD|"
                    "\xD0\xBF\xD0\xBE\xD0\xB6\xD0\xB0\xD0\xBB\xD1\x83\xD0\xB9\xD1\x81\xD1\x82\xD0\xB0");
  EXPECT_EQ(got[3], "\xD0\xAF|\xD0\xB0\xD0\xB1|\xE2\x80\xA6|e");
  EXPECT_EQ(got[4], wide + "|\xE2\x84\x96");
}

TEST_F(Utf8Session, SwitchingConversionOffSendsAndDeliversBytesAsTheyAre) {
  // Zero here overrides the session's UTF-8 setting. The text below starts with 0xC1, which the
  // conversion would refuse as invalid UTF-8, and on the way in 0x98 stays instead of turning into
  // U+FFFD.
  session.cyrillic_conversion = 0;
  session.sequence = kFirstSequence;
  EXPECT_EQ(send_message(kPeerUin, "\xC1\xE4\xB8\xAD"), kFirstSequence);
  EXPECT_EQ(answers_raw(), std::vector<Bytes>(6, message(1, "\xC1\xE4\xB8\xAD")));
  std::string got;
  session.event_hooks.on_message = [&got](const MessageEvent& m) { got = m.text; };
  deliver(stored(1, 1, "\xE0\x98"));
  EXPECT_EQ(got, "\xE0\x98");
}

}  // namespace
}  // namespace dovetel::test
