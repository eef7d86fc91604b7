// The program's charset names and the checks and cuts it makes of texts
// before they reach the library.
#include "charset.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>

namespace dovetel::front {
namespace {

TEST(Charset, NamesInAnyLetterCase) {
  EXPECT_EQ(parse_charset("koi8-r"), TextEncoding::koi8_r);
  EXPECT_EQ(parse_charset("KOI8-R"), TextEncoding::koi8_r);
  EXPECT_EQ(parse_charset("utf-8"), TextEncoding::utf8);
  EXPECT_EQ(parse_charset("UTF-8"), TextEncoding::utf8);
  EXPECT_EQ(parse_charset("None"), TextEncoding::none);
  // The whole name has to match: a missing hyphen, a trailing blank or a prefix is enough for a
  // refusal, and so is an empty name.
  for (const char* wrong : {"", "utf8", "koi8", "utf-8 ", "latin1", "locale=utf-8"}) {
    EXPECT_FALSE(parse_charset(wrong)) << wrong;
  }
}

TEST(Charset, LocaleFollowsTheEnvironmentsCodesetAndLeavesTheProgramsOwn) {
  const char* saved = std::getenv("LC_ALL");
  // Copied before the first setenv(), which may invalidate the pointer that getenv() returned.
  // Afterwards the pointer serves only to tell an unset variable from an empty one.
  const std::string before = saved != nullptr ? saved : "";
  // LC_ALL overrides the other locale variables, so setting it alone decides the codeset, whatever
  // the environment of the test run holds.
  setenv("LC_ALL", "C.UTF-8", 1);
  EXPECT_EQ(locale_encoding(), TextEncoding::utf8);
  EXPECT_EQ(parse_charset("LOCALE"), TextEncoding::utf8);
  setenv("LC_ALL", "C", 1);
  EXPECT_EQ(locale_encoding(), TextEncoding::koi8_r);
  // A locale that does not exist here reads as KOI8-R, not as an error.
  setenv("LC_ALL", "xx_XX.UTF-8", 1);
  EXPECT_EQ(locale_encoding(), TextEncoding::koi8_r);
  // With a null locale setlocale() only asks. "C" is what every C++ program starts with, so the
  // lookups above have left no change behind.
  EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
  if (saved != nullptr) {
    setenv("LC_ALL", before.c_str(), 1);
  } else {
    unsetenv("LC_ALL");
  }
}

TEST(Charset, UnsendableTextsNameTheColumnOfTheirFirstFault) {
  struct Case {
    TextEncoding encoding;
    std::string text;
    std::optional<std::string> why;
  };
  // Columns count characters, not bytes, and a CR LF pair counts as one. In the third case the
  // Cyrillic letter is column 1, the two pairs are 2 and 3, "x" is 4 and the first CJK character
  // 5. A CR on its own also takes a column, which puts U+00E9 of "a\rb\xC3\xA9" at 4.
  const Case cases[] = {
      {TextEncoding::utf8, "\xD0\xAF ok \xE2\x80\xA6", std::nullopt},
      {TextEncoding::utf8, "", std::nullopt},
      {TextEncoding::utf8, "\xD0\xAF\r\n\r\nx\xE4\xB8\xAD\xE4\xB8\xAD",
       "column 5: U+4E2D (\xE4\xB8\xAD) has no Windows-1251 form"},
      {TextEncoding::utf8, "\xE4\xB8\xAD", "column 1: U+4E2D (\xE4\xB8\xAD) has no Windows-1251 form"},
      {TextEncoding::utf8, "a\rb\xC3\xA9", "column 4: U+00E9 (\xC3\xA9) has no Windows-1251 form"},
      {TextEncoding::utf8, "ab\xD0", "column 3: byte 0xD0 is not UTF-8"},
      {TextEncoding::koi8_r, "\xE4\xB8\xAD\xFF", std::nullopt},
      {TextEncoding::none, "\xFF\x80", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(unsendable(c.encoding, c.text), c.why);
  }
}

TEST(Charset, UTF8IsToldByWellFormedCharactersBeyondASCII) {
  struct Case {
    const char* what;
    std::string text;
    bool utf8;
  };
  // True needs at least one multi-byte character and no malformed byte anywhere. The cases with
  // 600 letters put the deciding bytes far from the start, so a check that stops after the first
  // good character fails here.
  const Case cases[] = {
      {"empty", "", false},
      {"ASCII only", "Hello, world\r\n$~", false},
      {"Cyrillic", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", true},
      {"one CJK character", "\xE4\xB8\xAD", true},
      {"CJK then Cyrillic", "a\xE4\xB8\xAD\xE4\xB8\xAD \xD0\xAF", true},
      {"outside the BMP", "\xF0\x9F\x98\x80", true},
      {"CJK then a stray byte", "\xE4\xB8\xAD\xFF", false},
      {"CJK then a stray continuation byte", "\xE4\xB8\xAD\x80", false},
      {"CJK, 600 letters, Cyrillic", "\xE4\xB8\xAD" + std::string(600, 'a') + "\xD0\xAF", true},
      {"CJK, 600 letters, a stray byte", "\xE4\xB8\xAD" + std::string(600, 'a') + "\xFF", false},
      {"Cyrillic in KOI8-R", "\xF0\xD2\xC9\xD7\xC5\xD4", false},
      {"a sequence cut at the end", "ok \xD0\x9F\xD0", false},
      {"a CJK sequence cut at the end", "\xE4\xB8", false},
      {"overlong", "\xC0\xAF", false},
      {"overlong three bytes", "\xE0\x80\xAF", false},
      {"a surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(looks_like_utf8(c.text), c.utf8);
  }
}

TEST(Charset, WireLengthsAndCutsCountWholeCharacters) {
  const std::string ya3 = "\xD0\xAF\xD0\xAF\xD0\xAF";
  EXPECT_EQ(wire_length(TextEncoding::utf8, ya3), 3u);
  EXPECT_EQ(wire_length(TextEncoding::koi8_r, ya3), 6u);
  // The limit counts bytes on the wire, while the result stays in the input's encoding: a limit of
  // 2 keeps two letters, which are four bytes of UTF-8.
  EXPECT_EQ(wire_prefix(TextEncoding::utf8, ya3, 2), "\xD0\xAF\xD0\xAF");
  EXPECT_EQ(wire_prefix(TextEncoding::utf8, ya3, 3), ya3);
  EXPECT_EQ(wire_prefix(TextEncoding::utf8, ya3, 0), "");
  EXPECT_EQ(wire_prefix(TextEncoding::utf8, "a\xE2\x80\xA6" "b", 2), "a\xE2\x80\xA6");
  // In KOI8-R each byte is a character, so the cut may fall inside what UTF-8 would call a letter.
  EXPECT_EQ(wire_prefix(TextEncoding::koi8_r, ya3, 3), "\xD0\xAF\xD0");
}

TEST(Charset, ShownTextsTurnEachCrLfIntoOneLineBreak) {
  EXPECT_EQ(shown_text("a\r\nb\r\n\r\nc"), "a\nb\n\nc");
  EXPECT_EQ(shown_text("a\rb\n\r"), "a\rb\n\r");  // only the pair
  EXPECT_EQ(shown_text(""), "");
}

}  // namespace
}  // namespace dovetel::front
