// The run's events as JSON Lines: texts made UTF-8 whatever the charset, the
// time, each kind of event, and the lines checked against the installed
// schema.
#include "json_events.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/json_schema_check.hpp"
#include "support/temp_dir.hpp"

namespace dovetel::front {
namespace {

using nlohmann::json;
using namespace std::string_literals;

// The UTF-8 cases below expect one copy of this for each byte that cannot be read, so the number
// of copies in an expected text is the number of bad bytes.
const std::string kFffd = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// A count of zero or less gives an empty string.
std::string repeated(const std::string& piece, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += piece;
  return all;
}

// One line as the program writes it: a single compact object (written
// again from its parsed value, it is the same text), no line feed inside.
json parsed_event_line(const std::string& line) {
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  // The false turns exceptions off: text that is not JSON gives a discarded value, which is not an
  // object, so it fails the next expectation instead of throwing out of the test.
  const json value = json::parse(line, nullptr, false);
  EXPECT_TRUE(value.is_object()) << line;
  // The expectations do not stop the function. The empty object matches no expected event, so the
  // caller's comparison fails as well and its loop goes on to the next case.
  if (!value.is_object()) return json::object();
  // The json type keeps an object's members sorted by name, and dump() adds no blanks and leaves
  // characters beyond ASCII unescaped. The equality therefore holds the line to that member order
  // and spelling, and a member written twice would show up as a difference.
  EXPECT_EQ(value.dump(), line);
  return value;
}

// Each KOI8-R byte stands for exactly one character, so the conversion loses nothing and
// raw_base64 has to stay empty. The same two bytes D0 AF that the next test keeps as one character
// become two characters here, of two and three bytes.
TEST(JsonText, KoiEightRBecomesUtf8WithNoBase64) {
  struct Case {
    const char* what;
    std::string koi8;
    std::string utf8;
  };
  // The s suffix makes a std::string of the literal's full length. Without it the last case would
  // end at its zero byte and test a single letter.
  const Case cases[] = {
      {"empty", "", ""},
      {"ASCII", "Hello, world ~", "Hello, world ~"},
      {"Cyrillic", "\xF0\xD2\xC9\xD7\xC5\xD4", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      // Bytes that would be UTF-8 are KOI8-R's letters and signs all the same.
      {"looks like UTF-8", "\xD0\xAF", "\xD0\xBF\xE2\x95\x9E"},
      {"yo, no-break space, copyright sign, hard sign, box drawing",
       "\xA3\xB3\x9A\xBF\xFF\x80", "\xD1\x91\xD0\x81\xC2\xA0\xC2\xA9\xD0\xAA\xE2\x94\x80"},
      {"a zero byte and control characters", "a\0b\x01\r\n"s, "a\0b\x01\r\n"s},
  };
  for (const Case& c : cases) {
    // A failed expectation does not end the loop, so the trace names the case it belongs to.
    SCOPED_TRACE(c.what);
    const JsonText text = json_text(c.koi8, TextEncoding::koi8_r);
    EXPECT_EQ(text.utf8, c.utf8);
    EXPECT_EQ(text.raw_base64, std::nullopt);
  }
  // Every byte has its own character: all 256 convert, none to U+FFFD.
  std::string every_byte;
  // The counter is an int because a one-byte counter would wrap around before it reached 256.
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  const JsonText all = json_text(every_byte, TextEncoding::koi8_r);
  EXPECT_EQ(all.raw_base64, std::nullopt);
  EXPECT_EQ(all.utf8.find(kFffd), std::string::npos);
  // The first 128 bytes are ASCII and take one byte each in both encodings, so they sit at the
  // same offsets. Beyond them a character takes two or more bytes in UTF-8 and the offsets no
  // longer agree.
  EXPECT_EQ(all.utf8.substr(0, 128), every_byte.substr(0, 128));
}

// When a sequence fails, just its first byte is replaced and reading starts again at the next one.
// E2 82 followed by x thus gives two replacements and keeps the x, and F4 90 80 80 gives four.
TEST(JsonText, Utf8AndNoneKeepWellFormedCharactersAndReplaceEveryOtherByte) {
  struct Case {
    const char* what;
    std::string raw;
    std::string utf8;
    // Set only when some byte was replaced, and then it holds the whole raw text, not just the bad
    // bytes: the four bytes of "ok", zero and FF give b2sA/w==, in which b2sA is the part that was
    // readable.
    std::optional<std::string> base64;
  };
  // Two bytes, so three copies make six bytes and encode to the eight characters 0K/Qr9Cv with no
  // padding. The 300 copies in the last case therefore give that piece 100 times, and the single
  // FF after them adds /w==.
  const std::string ya = "\xD0\xAF";
  const Case cases[] = {
      {"empty", "", "", std::nullopt},
      {"Cyrillic", "\xD0\x9F\xD1\x80\xD0\xB8 ok", "\xD0\x9F\xD1\x80\xD0\xB8 ok", std::nullopt},
      // Well-formed, though Windows-1251 lacks them.
      {"CJK and outside the BMP", "\xE4\xB8\xAD\xF0\x9F\x98\x80", "\xE4\xB8\xAD\xF0\x9F\x98\x80",
       std::nullopt},
      {"a zero byte and control characters", "a\0b\x01\x1F\r\n"s, "a\0b\x01\x1F\r\n"s,
       std::nullopt},
      {"a stray continuation byte", "\x80", kFffd, "gA=="},
      {"a byte never in UTF-8", "ok\0\xFF"s, "ok\0"s + kFffd, "b2sA/w=="},
      {"overlong, two bytes", "\xC0\xAF", kFffd + kFffd, "wK8="},
      {"overlong, three bytes", "\xE0\x80\xAF", kFffd + kFffd + kFffd, "4ICv"},
      {"a surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd, "7aCA"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd, "9JCAgA=="},
      {"a sequence cut at the end", "a\xD0", "a" + kFffd, "YdA="},
      {"a sequence cut by ASCII", "\xE2\x82x", kFffd + kFffd + "x", "4oJ4"},
      // The byte after a character Windows-1251 lacks is read on its own.
      {"CJK then a stray continuation byte", "\xE4\xB8\xAD\x80", "\xE4\xB8\xAD" + kFffd,
       "5LitgA=="},
      {"a bad byte after 300 characters", repeated(ya, 300) + "\xFF", repeated(ya, 300) + kFffd,
       repeated("0K/Qr9Cv", 100) + "/w=="},
  };
  // One table serves both values: with no charset set, the text is still read as UTF-8 and gives
  // the same results.
  for (const TextEncoding charset : {TextEncoding::utf8, TextEncoding::none}) {
    for (const Case& c : cases) {
      // Each case runs twice, so its name alone would not tell which charset failed.
      SCOPED_TRACE(std::string(encoding_name(charset)) + ": " + c.what);
      const JsonText text = json_text(c.raw, charset);
      EXPECT_EQ(text.utf8, c.utf8);
      EXPECT_EQ(text.raw_base64, c.base64);
    }
  }
}

// The year is padded to at least four digits and the other numbers to at least two, and nothing is
// clamped or rejected. {9, 5, 3, 7, 999} becomes 0999-07-03T09:05, while 255 simply takes three
// digits.
TEST(JsonTime, DigitsOfTheTimeTheMessageCarries) {
  struct Case {
    // The order differs from the printed one: in {13, 22, 16, 12, 2026} the 16 is the day and the
    // 12 the month, which come out as 12-16.
    MessageTime time;  // hour, minute, day, month, year
    const char* iso;
  };
  const Case cases[] = {
      {{13, 22, 16, 12, 2026}, "2026-12-16T13:22"},
      {{0, 0, 1, 1, 0}, "0000-01-01T00:00"},
      {{9, 5, 3, 7, 999}, "0999-07-03T09:05"},
      {{23, 59, 31, 12, 9999}, "9999-12-31T23:59"},
      // A server's numbers, as they came.
      {{3, 4, 2, 1, 10000}, "10000-01-02T03:04"},
      {{24, 60, 0, 0, 2026}, "2026-00-00T24:60"},
      {{255, 255, 255, 255, 65535}, "65535-255-255T255:255"},
  };
  for (const Case& c : cases) EXPECT_EQ(iso_time(c.time), c.iso);
}

TEST(JsonEvents, MessageOutcomesCarryTheirOwnMembers) {
  struct Case {
    // Filled by position: outcome, to, line, attempts, elapsed_ms, reason. In the first case
    // 100001 is the receiver, 2 the line, 1 the attempts and 3 the milliseconds.
    OutcomeEvent event;
    const char* expected;
  };
  // A member without a value is left out rather than written as null or empty: elapsed_ms when it
  // is nullopt, reason when it is empty, to when it is 0 or -1. Attempts depend on the outcome
  // instead. The last case carries 6, but a message that is merely sent does not show them.
  const Case cases[] = {
      {{MessageOutcome::confirmed, 100001, 2, 1, 3, ""},
       R"({"event":"message","outcome":"confirmed","to":100001,"line":2,"attempts":1,"elapsed_ms":3})"},
      {{MessageOutcome::confirmed, 2147483647, 7, 4, std::nullopt, ""},
       R"({"event":"message","outcome":"confirmed","to":2147483647,"line":7,"attempts":4})"},
      {{MessageOutcome::not_confirmed, 5, 1, 6, std::nullopt, "no answer after 6 attempts"},
       R"({"event":"message","outcome":"not_confirmed","to":5,"line":1,"attempts":6,
           "reason":"no answer after 6 attempts"})"},
      // A bad entry has no UIN; attempts are not counted where none was sought.
      {{MessageOutcome::not_sent, 0, 12, 3, std::nullopt, "the UIN line does not hold a UIN"},
       R"({"event":"message","outcome":"not_sent","line":12,
           "reason":"the UIN line does not hold a UIN"})"},
      {{MessageOutcome::not_sent, -1, 4, 0, std::nullopt, "bad \xFF"},
       R"({"event":"message","outcome":"not_sent","line":4,"reason":"bad \ufffd"})"},
      {{MessageOutcome::sent, 42, 3, 6, std::nullopt, ""},
       R"({"event":"message","outcome":"sent","to":42,"line":3})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // The expected text is parsed too, so its line breaks, indentation and member order do not
    // matter. The exact form of the written line is checked inside parsed_event_line.
    EXPECT_EQ(parsed_event_line(outcome_json(c.event)), json::parse(c.expected));
  }
}

TEST(JsonEvents, ArrivalsCarryTheirTextsInUtf8AndTheRawBytesWhenNeeded) {
  struct Case {
    // Filled by position: kind, from, time, stored, saved, text, url. The two flags stand side by
    // side with the same type, so swapping them would still compile.
    ArrivalEvent event;
    // The event holds bytes that are not yet converted, and this says how to read them. The first
    // and last cases give Cyrillic text without base64 only because they are read as KOI8-R.
    TextEncoding charset;
    const char* expected;
  };
  // Collects what JSON has to escape: a zero byte, control characters, a quote and a backslash.
  // All of it is well-formed UTF-8, so no text_base64 is expected.
  const std::string nul_text = "a\0b\x01\r\n\t\"\\"s;
  // Text and URL are judged apart: text_base64 appears when the text had a bad byte, url_base64
  // when the URL had one. A URL message without a URL still gets an empty url member. The sender
  // 4294967295 is the largest unsigned 32-bit number and would come out as -1 if it were written
  // as signed.
  const Case cases[] = {
      {{"message", 1001, {13, 22, 16, 12, 2026}, true, false, "\xF0\xD2\xC9\xD7\xC5\xD4",
        std::nullopt},
       TextEncoding::koi8_r,
       R"({"event":"arrival","kind":"message","from":1001,"time":"2026-12-16T13:22",
           "stored":true,"saved":false,"text":"\u041f\u0440\u0438\u0432\u0435\u0442"})"},
      {{"message", 7, {1, 2, 3, 4, 2025}, false, true, nul_text, std::nullopt},
       TextEncoding::utf8,
       R"({"event":"arrival","kind":"message","from":7,"time":"2025-04-03T01:02",
           "stored":false,"saved":true,"text":"a\u0000b\u0001\r\n\t\"\\"})"},
      {{"message", 4294967295u, {255, 255, 255, 255, 65535}, false, false, "x\xFF", std::nullopt},
       TextEncoding::none,
       R"({"event":"arrival","kind":"message","from":4294967295,"time":"65535-255-255T255:255",
           "stored":false,"saved":false,"text":"x\ufffd","text_base64":"eP8="})"},
      {{"url_message", 1002, {10, 0, 1, 2, 2026}, false, true, "see", "http://x/\xFF"},
       TextEncoding::utf8,
       R"({"event":"arrival","kind":"url_message","from":1002,"time":"2026-02-01T10:00",
           "stored":false,"saved":true,"text":"see","url":"http://x/\ufffd",
           "url_base64":"aHR0cDovL3gv/w=="})"},
      {{"url_message", 1002, {10, 0, 1, 2, 2026}, false, false, "", std::nullopt},
       TextEncoding::utf8,
       R"({"event":"arrival","kind":"url_message","from":1002,"time":"2026-02-01T10:00",
           "stored":false,"saved":false,"text":"","url":""})"},
      // Only a URL message has a URL.
      {{"authorization_request", 3, {10, 0, 1, 2, 2026}, true, true, "\xFE", "http://x/"},
       TextEncoding::utf8,
       R"({"event":"arrival","kind":"authorization_request","from":3,"time":"2026-02-01T10:00",
           "stored":true,"saved":true,"text":"\ufffd","text_base64":"/g=="})"},
      {{"added", 4, {10, 0, 1, 2, 2026}, false, false, "\xE1\xC1", std::nullopt},
       TextEncoding::koi8_r,
       R"({"event":"arrival","kind":"added","from":4,"time":"2026-02-01T10:00",
           "stored":false,"saved":false,"text":"\u0410\u0430"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(parsed_event_line(arrival_json(c.event, c.charset)), json::parse(c.expected));
  }
}

TEST(JsonEvents, ConnectionChangesCarryOnlyWhatIsSet) {
  struct Case {
    // Filled by position: state, server, reason, attempt, delay_ms.
    ConnectionEvent event;
    const char* expected;
  };
  // An empty reason and an attempt of 0 mean not set and are left out. The delay is optional, so a
  // delay of 0 is a real value and is written, as the last case shows. That case also has a bad
  // byte in the server name, which is replaced without a base64 member beside it.
  const Case cases[] = {
      {{"connected", "icq.example:4000", "", 0, std::nullopt},
       R"({"event":"connection","state":"connected","server":"icq.example:4000"})"},
      {{"lost", "icq.example:4000", "no answer for 60 s", 0, std::nullopt},
       R"({"event":"connection","state":"lost","server":"icq.example:4000",
           "reason":"no answer for 60 s"})"},
      {{"reconnecting", "[::1]:4000", "", 2, 4000},
       R"({"event":"connection","state":"reconnecting","server":"[::1]:4000","attempt":2,
           "delay_ms":4000})"},
      {{"reconnecting", "h\xFF:1", "refused", 1, 0},
       R"({"event":"connection","state":"reconnecting","server":"h\ufffd:1","reason":"refused",
           "attempt":1,"delay_ms":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(parsed_event_line(connection_json(c.event)), json::parse(c.expected));
  }
}

TEST(JsonEvents, TheSummaryCarriesEveryCount) {
  // The eight values all differ, so two counts written under each other's names would be noticed.
  // A count of 0, here for sent, is still written.
  const SummaryEvent summary{9, 5, 1, 2, 0, 3, 4, 6};
  EXPECT_EQ(parsed_event_line(summary_json(summary)), json::parse(R"({"event":"summary",
      "messages":9,"confirmed":5,"not_confirmed":1,"not_sent":2,"sent":0,"arrivals":3,
      "reconnects":4,"status":6})"));
}

// Every kind of event the program writes, optional members present and
// absent, texts that need their raw bytes, and the extremes of each number.
std::string every_kind_of_event() {
  const MessageTime time{13, 22, 16, 12, 2026};
  // The lines come from the same functions the program's events go through, not from text typed in
  // here, so a change in their output reaches the schema check. No expected text stands beside
  // them, because the schema alone decides.
  const std::vector<std::string> lines = {
      outcome_json({MessageOutcome::confirmed, 100001, 2, 1, 3, ""}),
      outcome_json({MessageOutcome::confirmed, 2147483647, 1, 6, std::nullopt, ""}),
      outcome_json({MessageOutcome::not_confirmed, 1, 3, 6, 12000, "no answer"}),
      outcome_json({MessageOutcome::not_confirmed, 1, 3, 1, std::nullopt, ""}),
      outcome_json({MessageOutcome::not_sent, 0, 4, 0, std::nullopt, "no UIN"}),
      outcome_json({MessageOutcome::not_sent, 5, 5, 0, std::nullopt, "too long \xFF"}),
      outcome_json({MessageOutcome::sent, 5, 6, 0, std::nullopt, ""}),
      arrival_json({"message", 1001, time, true, false, "\xF0\xD2\xC9", std::nullopt},
                   TextEncoding::koi8_r),
      arrival_json({"message", 1, {255, 255, 255, 255, 65535}, false, true, "a\0\xFF"s,
                    std::nullopt},
                   TextEncoding::utf8),
      arrival_json({"message", 4294967295u, {0, 0, 0, 0, 0}, false, false, "", std::nullopt},
                   TextEncoding::none),
      arrival_json({"url_message", 2, time, false, false, "d\xC0", "http://x/\xFF\xFF"},
                   TextEncoding::utf8),
      arrival_json({"url_message", 2, time, false, false, "d", std::nullopt}, TextEncoding::utf8),
      arrival_json({"authorization_request", 3, time, true, true, "please", std::nullopt},
                   TextEncoding::utf8),
      arrival_json({"added", 4, time, false, true, "n (a b, c) added you", "ignored"},
                   TextEncoding::koi8_r),
      connection_json({"connected", "icq.example:4000", "", 0, std::nullopt}),
      connection_json({"logged_in", "icq.example:4000", "", 0, std::nullopt}),
      connection_json({"lost", "icq.example:4000", "no answer", 0, std::nullopt}),
      connection_json({"reconnecting", "icq.example:4000", "", 1, std::nullopt}),
      connection_json({"reconnecting", "\xFF:1", "lost \xFF", 3, 8000}),
      connection_json({"logged_out", "", "", 0, std::nullopt}),
      summary_json({0, 0, 0, 0, 0, 0, 0, 0}),
      summary_json({12, 3, 4, 5, 0, 9, 2, 255}),
  };
  std::string all;
  // The lines carry no line feed of their own, so it is added here to keep one object on each
  // line.
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

TEST(JsonSchema, EveryKindOfEventIsValid) {
  // Valid input gives an empty string. Comparing with it, rather than testing for emptiness,
  // prints the violations when there are some.
  EXPECT_EQ(test::schema_violations(every_kind_of_event()), "");
}

TEST(JsonSchema, WrongLinesAreEachFlagged) {
  struct Case {
    const char* line;
    // A fragment looked for in the report on this case's line, so the rest of the wording may
    // vary.
    const char* violation;
  };
  // Shows that the check can fail at all; without it, a check that accepted everything would let
  // the test above pass. Near misses are included: a month with one digit, base64 of three
  // characters where groups of four are needed, and a status of 256, one above the limit.
  const Case cases[] = {
      {R"({"event":"summary","messages":1,"confirmed":1,"not_confirmed":0,"not_sent":0,"sent":0,"arrivals":0,"reconnects":0})",
       "'status' is a required property"},
      {R"({"event":"message","outcome":"delivered","to":5,"line":1})", "'delivered' is not one of"},
      {R"({"event":"message","outcome":"sent","to":0,"line":1})",
       "to: 0 is less than the minimum of 1"},
      {R"({"event":"message","outcome":"confirmed","to":5,"line":1})",
       "'attempts' is a required property"},
      {R"({"event":"message","outcome":"sent","line":1})", "'to' is a required property"},
      {R"({"event":"arrival","kind":"message","from":1,"time":"2026-1-16T13:22","stored":true,"saved":false,"text":""})",
       "time: '2026-1-16T13:22' does not match"},
      {R"({"event":"arrival","kind":"message","from":1,"time":"2026-01-16T13:22","stored":true,"saved":false,"text":"","text_base64":"gA="})",
       "text_base64: 'gA=' does not match"},
      {R"({"event":"arrival","kind":"url_message","from":1,"time":"2026-01-16T13:22","stored":true,"saved":false,"text":""})",
       "'url' is a required property"},
      {R"({"event":"connection","state":"up","server":"h:1","extra":1})", "'up' is not one of"},
      {R"({"event":"connection","state":"connected","server":"h:1","extra":1})",
       "Additional properties are not allowed ('extra' was unexpected)"},
      {R"({"event":"summary","messages":0,"confirmed":0,"not_confirmed":0,"not_sent":0,"sent":0,"arrivals":0,"reconnects":0,"status":256})",
       "status: 256 is greater than the maximum of 255"},
      {R"({"event":"shutdown"})", "'shutdown' is not one of"},
      {R"(not json)", "not JSON in UTF-8"},
  };
  std::string lines;
  // One case is one line, so the case at index i is reported as line i + 1.
  for (const Case& c : cases) lines += std::string(c.line) + "\n";
  const std::string violations = test::schema_violations(lines);
  // Tells whether a report on the given line contains the fragment. One line may have several
  // reports, so the search goes on past those that do not match.
  const auto flagged = [&violations](std::size_t number, const std::string& what) {
    const std::string head = "line " + std::to_string(number) + ": ";
    std::size_t at = 0;
    while ((at = violations.find(head, at)) != std::string::npos) {
      const std::size_t end = violations.find('\n', at);
      // If the last report has no line feed, end is npos and the length is huge, which substr cuts
      // down to the rest of the string.
      if (violations.substr(at, end - at).find(what) != std::string::npos) return true;
      // Moves past this heading, otherwise find would return the same place forever.
      at += head.size();
    }
    return false;
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_TRUE(flagged(i + 1, cases[i].violation))
        << "line " << i + 1 << " (" << cases[i].line << ") not flagged with \""
        << cases[i].violation << "\" in:\n"
        << violations;
  }
}

TEST(JsonSchema, AMissingPythonIsAFailureNotAPass) {
  const char* saved = std::getenv("PATH");
  // Copied before PATH is changed, since setenv may invalidate the text getenv pointed to. A null
  // pointer cannot be made into a string, so an unset PATH becomes an empty one here.
  const std::string before = saved != nullptr ? saved : "";
  const test::TempDir empty("dovetel-no-python");
  // With this directory as the whole search path, python3 cannot be found by name.
  setenv("PATH", empty.path().c_str(), 1);
  const std::string violations = test::schema_violations("{}\n");
  // Put back before the expectation, because the environment belongs to the whole process and
  // other schema tests need python3. After setenv the pointer is only compared with null, not
  // read; it tells a PATH that was unset from one that was empty.
  if (saved != nullptr) {
    setenv("PATH", before.c_str(), 1);
  } else {
    unsetenv("PATH");
  }
  EXPECT_NE(violations.find("python3 is missing"), std::string::npos) << violations;
}

}  // namespace
}  // namespace dovetel::front
