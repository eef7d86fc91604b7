// KOI8-R <-> Windows-1251 conversion, checked against the C library's iconv
// as an independent reference.
#include <gtest/gtest.h>
#include <iconv.h>

#include <set>
#include <string>

#include "dovetel/client.hpp"
#include "support/session_fixture.hpp"

namespace dovetel::test {
namespace {

// One byte through iconv; nothing when the target page has no such character.
std::optional<unsigned char> iconv_byte(const char* from, const char* to, unsigned char in) {
  // iconv_open takes the target page first, the reverse of this helper's order; swapping the two
  // would test the wrong direction.
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv_open");
  char src[1] = {static_cast<char>(in)};
  char dst[8];
  char* ip = src;
  char* op = dst;
  std::size_t il = 1, ol = sizeof dst;
  const std::size_t r = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  // A byte without a counterpart makes iconv fail with -1. The length check also turns down a
  // result that is not exactly one byte.
  if (r == static_cast<std::size_t>(-1) || op - dst != 1) return std::nullopt;
  return static_cast<unsigned char>(dst[0]);
}

// Runs one byte through the in-place conversion as a string of length one. The zero after it is
// needed, since the conversion stops there.
unsigned char convert_byte(const char* mode, unsigned char b) {
  char text[2] = {static_cast<char>(b), 0};
  russian_convert(mode, text);
  return static_cast<unsigned char>(text[0]);
}

using Cyrillic = SessionTest;

TEST_F(Cyrillic, LettersMapAsTheReferenceDoesInBothDirections) {
  for (int b = 0xC0; b <= 0xFF; ++b) {
    SCOPED_TRACE(b);
    auto koi_to_win = iconv_byte("KOI8-R", "CP1251", static_cast<unsigned char>(b));
    auto win_to_koi = iconv_byte("CP1251", "KOI8-R", static_cast<unsigned char>(b));
    // Both results are dereferenced below, so an empty one has to end the test here.
    ASSERT_TRUE(koi_to_win && win_to_koi);
    // For b = 0xC1, "kw" must give 0xE0; for b = 0xE0, "wk" must give 0xC1 back.
    EXPECT_EQ(convert_byte("kw", static_cast<unsigned char>(b)), *koi_to_win);
    EXPECT_EQ(convert_byte("wk", static_cast<unsigned char>(b)), *win_to_koi);
  }
}

TEST_F(Cyrillic, TheSixSharedCharactersAndAllOtherHighBytesStayPut) {
  // The reference maps exactly six characters between the pages below 0xC0;
  // the conversion leaves those bytes, and every other one there, unchanged.
  std::set<int> koi_shared, win_shared;
  for (int b = 0x80; b <= 0xBF; ++b) {
    if (iconv_byte("KOI8-R", "CP1251", static_cast<unsigned char>(b))) koi_shared.insert(b);
    if (iconv_byte("CP1251", "KOI8-R", static_cast<unsigned char>(b))) win_shared.insert(b);
    EXPECT_EQ(convert_byte("kw", static_cast<unsigned char>(b)), b);
    EXPECT_EQ(convert_byte("wk", static_cast<unsigned char>(b)), b);
  }
  EXPECT_EQ(koi_shared, (std::set<int>{0x9A, 0x9C, 0x9E, 0xA3, 0xB3, 0xBF}));
  EXPECT_EQ(win_shared, (std::set<int>{0xA0, 0xA8, 0xA9, 0xB0, 0xB7, 0xB8}));
}

TEST_F(Cyrillic, ThereAndBackRestoresEveryByte) {
  std::string text;
  // Starts at 1 because a zero byte would end the conversion there and leave the rest untouched.
  for (int b = 1; b <= 255; ++b) text.push_back(static_cast<char>(b));
  const std::string original = text;
  russian_convert("kw", text.data());
  // Without this check, a conversion that did nothing would pass the round trip.
  EXPECT_NE(text, original);
  EXPECT_EQ(text.size(), original.size());
  russian_convert("wk", text.data());
  EXPECT_EQ(text, original);
}

TEST_F(Cyrillic, WorkedExamples) {
  struct Case {
    const char* mode;
    std::string in, out;
  };
  const Case cases[] = {
      {"kw", "\xC1\xC2\xD7", "\xE0\xE1\xE2"},
      {"kw", "\xE1", "\xC0"},
      {"kw", "\xC0", "\xFE"},
      {"wk", "\xE0", "\xC1"},
      {"kw", "\xA3", "\xA3"},
      {"kw", "plain ASCII 123 $!", "plain ASCII 123 $!"},
      {"wk", "plain ASCII 123 $!", "plain ASCII 123 $!"},
      {"kw", "", ""},
      {"wk", "", ""},
  };
  for (const auto& c : cases) {
    std::string text = c.in;
    russian_convert(c.mode, text.data());
    EXPECT_EQ(text, c.out) << c.mode << " " << c.in;
  }
}

TEST_F(Cyrillic, StopsAtTheZeroByte) {
  // The literal holds C1 00 C1 and its own final zero, so text[2] lies past the first zero but
  // still inside the array.
  char text[] = "\xC1\0\xC1";
  russian_convert("kw", text);
  EXPECT_EQ(static_cast<unsigned char>(text[0]), 0xE0);
  EXPECT_EQ(static_cast<unsigned char>(text[2]), 0xC1);
}

TEST_F(Cyrillic, UnknownModesLogAndChangeNothingEvenWhenSwitchedOff) {
  // A bad mode must be reported with the conversion off as well, so the mode has to be checked
  // before the switch is.
  for (std::uint8_t conversion : {1, 0}) {
    session.cyrillic_conversion = conversion;
    for (const char* mode : {"KW", "WK", "kwx", "wkk", "k", "", "kk", "wK"}) {
      SCOPED_TRACE(mode);
      logs.clear();
      capture_logs(2);
      char text[] = "\xC1\xE0";
      russian_convert(mode, text);
      EXPECT_STREQ(text, "\xC1\xE0");
      EXPECT_EQ(logs, (std::vector<LogLine>{{2, "Unknown option in call to Russian Convert\n"}}));
    }
  }
}

TEST_F(Cyrillic, UnknownModeLineNeedsLogLevelTwo) {
  capture_logs(1);
  char text[] = "a";
  russian_convert("xx", text);
  EXPECT_TRUE(logs.empty());
}

TEST_F(Cyrillic, SwitchedOffChangesNothing) {
  session.cyrillic_conversion = 0;
  // Level 4 would let the level 2 complaint through, so empty logs show that valid modes stay
  // silent when switched off.
  capture_logs(4);
  for (const char* mode : {"kw", "wk"}) {
    char text[] = "\xC1\xE0\xFF";
    russian_convert(mode, text);
    EXPECT_STREQ(text, "\xC1\xE0\xFF");
  }
  EXPECT_TRUE(logs.empty());
}

}  // namespace
}  // namespace dovetel::test
