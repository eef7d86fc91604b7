// The code pages texts travel in, as tables built at compile time: KOI8-R
// <-> Windows-1251 for the 64 Cyrillic letters, and Windows-1251 <->
// Unicode (UTF-8) for every byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace dovetel::detail::code_pages {

// A table for the upper half of a single-byte code page, indexed by the
// byte minus 0x80.
using ByteTable = std::array<std::uint8_t, 128>;

// KOI8-R places the letters of each case at 0xC0..0xDF (small) and
// 0xE0..0xFF (capital) in its own order; this is the alphabetical position
// (a = 0 .. ya = 31) of the letter at each of those 32 places. Windows-1251
// holds the capitals at 0xC0 + position and the small letters at 0xE0 +
// position.
// clang-format off
inline constexpr std::array<std::uint8_t, 32> kKoiOrder = {
  // yu  a  be tse  de  ye  ef  ge  kha  i  short-i  ka  el  em  en  o
     30, 0, 1, 22,  4,  5,  20, 3,  21,  8, 9,       10, 11, 12, 13, 14,
  // pe  ya  er  es  te  u   zhe  ve  soft  yeru  ze  sha  e   shcha  che  hard
     15, 31, 16, 17, 18, 19, 6,   2,  28,   27,   7,  24,  29, 25,    23,  26};
// clang-format on

// 0x80..0xBF map to themselves: the six characters both pages share there
// (no-break space, degree, middle dot, YO, yo, copyright) stay unconverted.
constexpr ByteTable identity_table() {
  ByteTable t{};
  for (int i = 0; i < 128; ++i) t[i] = static_cast<std::uint8_t>(0x80 + i);
  return t;
}

constexpr ByteTable koi_to_win() {
  ByteTable t = identity_table();
  for (int i = 0; i < 32; ++i) {
    t[0xC0 - 0x80 + i] = static_cast<std::uint8_t>(0xE0 + kKoiOrder[i]);  // small
    t[0xE0 - 0x80 + i] = static_cast<std::uint8_t>(0xC0 + kKoiOrder[i]);  // capital
  }
  return t;
}

constexpr ByteTable invert(const ByteTable& forth) {
  ByteTable t = identity_table();
  for (int i = 0; i < 128; ++i) t[forth[i] - 0x80] = static_cast<std::uint8_t>(0x80 + i);
  return t;
}

inline constexpr ByteTable kKoiToWin = koi_to_win();
inline constexpr ByteTable kWinToKoi = invert(kKoiToWin);

static_assert(kKoiToWin[0xC1 - 0x80] == 0xE0 && kKoiToWin[0xE1 - 0x80] == 0xC0 &&
              kKoiToWin[0xC0 - 0x80] == 0xFE && kWinToKoi[0xE0 - 0x80] == 0xC1);

// ---------------------------------------------------------------------------
// Windows-1251 and Unicode.

// The one byte Windows-1251 leaves without a character.
inline constexpr std::uint8_t kWinUnassigned = 0x98;
// What an unassigned byte reads as: U+FFFD REPLACEMENT CHARACTER.
inline constexpr char32_t kReplacement = 0xFFFD;

// The characters of 0x80..0xBF; 0xC0..0xFF hold the letters A to YA,
// U+0410..U+044F, in order.
// clang-format off
inline constexpr std::array<char32_t, 64> kWinHighCharacters = {
  0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
  0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 0x88
  0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
  0x0000, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 0x98 (unassigned)
  0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // 0xA0
  0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // 0xA8
  0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // 0xB0
  0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // 0xB8
};
// clang-format on

// The character of each byte from 0x80; 0 for the unassigned byte.
constexpr std::array<char32_t, 128> win_characters() {
  std::array<char32_t, 128> t{};
  for (int i = 0; i < 64; ++i) t[i] = kWinHighCharacters[i];
  for (int i = 0; i < 64; ++i) t[64 + i] = 0x0410 + static_cast<char32_t>(i);
  return t;
}
inline constexpr std::array<char32_t, 128> kWinCharacters = win_characters();

// The longest UTF-8 form of one Windows-1251 byte (the characters above
// U+07FF take three bytes), and so the growth of a text read from the wire.
inline constexpr std::size_t kMaxUtf8PerWinByte = 3;

// One byte's UTF-8 form, precomputed.
struct Utf8Form {
  std::uint8_t length = 0;
  std::array<char, kMaxUtf8PerWinByte> bytes{};
};

constexpr Utf8Form utf8_form(char32_t c) {
  Utf8Form f;
  if (c < 0x80) {
    f.length = 1;
    f.bytes[0] = static_cast<char>(c);
  } else if (c < 0x800) {
    f.length = 2;
    f.bytes[0] = static_cast<char>(0xC0 | (c >> 6));
    f.bytes[1] = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    f.length = 3;
    f.bytes[0] = static_cast<char>(0xE0 | (c >> 12));
    f.bytes[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    f.bytes[2] = static_cast<char>(0x80 | (c & 0x3F));
  }
  return f;
}

constexpr std::array<Utf8Form, 128> win_to_utf8() {
  std::array<Utf8Form, 128> t{};
  for (int i = 0; i < 128; ++i) {
    t[i] = utf8_form(kWinCharacters[i] != 0 ? kWinCharacters[i] : kReplacement);
  }
  return t;
}
inline constexpr std::array<Utf8Form, 128> kWinToUtf8 = win_to_utf8();

// Unicode to Windows-1251. The Cyrillic block U+0400..U+045F, which holds
// most of the page, is looked up directly; the other characters of the
// upper half (punctuation, signs, two Ukrainian letters) through a table
// sorted by character.
inline constexpr char32_t kCyrillicFirst = 0x0400;
inline constexpr std::size_t kCyrillicCount = 0x60;

constexpr std::array<std::uint8_t, kCyrillicCount> cyrillic_to_win() {
  std::array<std::uint8_t, kCyrillicCount> t{};  // 0: not in the page
  for (int i = 0; i < 128; ++i) {
    const char32_t c = kWinCharacters[i];
    if (c >= kCyrillicFirst && c < kCyrillicFirst + kCyrillicCount) {
      t[c - kCyrillicFirst] = static_cast<std::uint8_t>(0x80 + i);
    }
  }
  return t;
}
inline constexpr std::array<std::uint8_t, kCyrillicCount> kCyrillicToWin = cyrillic_to_win();

struct OtherCharacter {
  char32_t character;
  std::uint8_t byte;
};

constexpr std::size_t count_others() {
  std::size_t n = 0;
  for (const char32_t c : kWinCharacters) {
    if (c != 0 && !(c >= kCyrillicFirst && c < kCyrillicFirst + kCyrillicCount)) ++n;
  }
  return n;
}
inline constexpr std::size_t kOtherCount = count_others();

constexpr std::array<OtherCharacter, kOtherCount> others_to_win() {
  std::array<OtherCharacter, kOtherCount> t{};
  std::size_t n = 0;
  for (int i = 0; i < 128; ++i) {
    const char32_t c = kWinCharacters[i];
    if (c != 0 && !(c >= kCyrillicFirst && c < kCyrillicFirst + kCyrillicCount)) {
      // Insertion keeps the table sorted by character.
      std::size_t at = n++;
      while (at > 0 && t[at - 1].character > c) {
        t[at] = t[at - 1];
        --at;
      }
      t[at] = {c, static_cast<std::uint8_t>(0x80 + i)};
    }
  }
  return t;
}
inline constexpr std::array<OtherCharacter, kOtherCount> kOthersToWin = others_to_win();

// The Windows-1251 byte of a character, or 0 when the page lacks it.
constexpr std::uint8_t win_byte(char32_t c) {
  if (c < 0x80) return static_cast<std::uint8_t>(c);
  if (c >= kCyrillicFirst && c < kCyrillicFirst + kCyrillicCount) {
    return kCyrillicToWin[c - kCyrillicFirst];
  }
  std::size_t low = 0;
  std::size_t high = kOtherCount;
  while (low < high) {
    const std::size_t mid = (low + high) / 2;
    if (kOthersToWin[mid].character < c) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low < kOtherCount && kOthersToWin[low].character == c ? kOthersToWin[low].byte : 0;
}

static_assert(win_byte(0x0410) == 0xC0 && win_byte(0x044F) == 0xFF && win_byte(0x0401) == 0xA8 &&
              win_byte(0x20AC) == 0x88 && win_byte(0x2116) == 0xB9 && win_byte(0x00A0) == 0xA0 &&
              win_byte(0x0400) == 0 && win_byte(0x00E9) == 0 && win_byte(0xFFFD) == 0);
static_assert(kWinToUtf8[0xE0 - 0x80].length == 2 && kWinToUtf8[0x88 - 0x80].length == 3);

}  // namespace dovetel::detail::code_pages
