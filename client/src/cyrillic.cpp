// KOI8-R <-> Windows-1251 conversion of the 64 Cyrillic letters.
#include <array>
#include <cstdint>
#include <cstring>

#include "dovetel/client.hpp"
#include "log.hpp"
#include "operations.hpp"

namespace dovetel {

namespace {

using Table = std::array<std::uint8_t, 128>;  // indexed by byte - 0x80

// KOI8-R places the letters of each case at 0xC0..0xDF (small) and
// 0xE0..0xFF (capital) in its own order; this is the alphabetical position
// (a = 0 .. ya = 31) of the letter at each of those 32 places. Windows-1251
// holds the capitals at 0xC0 + position and the small letters at 0xE0 +
// position.
// clang-format off
constexpr std::array<std::uint8_t, 32> kKoiOrder = {
  // yu  a  be tse  de  ye  ef  ge  kha  i  short-i  ka  el  em  en  o
     30, 0, 1, 22,  4,  5,  20, 3,  21,  8, 9,       10, 11, 12, 13, 14,
  // pe  ya  er  es  te  u   zhe  ve  soft  yeru  ze  sha  e   shcha  che  hard
     15, 31, 16, 17, 18, 19, 6,   2,  28,   27,   7,  24,  29, 25,    23,  26};
// clang-format on

// 0x80..0xBF map to themselves: the six characters both pages share there
// (no-break space, degree, middle dot, YO, yo, copyright) stay unconverted.
constexpr Table identity_table() {
  Table t{};
  for (int i = 0; i < 128; ++i) t[i] = static_cast<std::uint8_t>(0x80 + i);
  return t;
}

constexpr Table koi_to_win() {
  Table t = identity_table();
  for (int i = 0; i < 32; ++i) {
    t[0xC0 - 0x80 + i] = static_cast<std::uint8_t>(0xE0 + kKoiOrder[i]);  // small
    t[0xE0 - 0x80 + i] = static_cast<std::uint8_t>(0xC0 + kKoiOrder[i]);  // capital
  }
  return t;
}

constexpr Table invert(const Table& forth) {
  Table t = identity_table();
  for (int i = 0; i < 128; ++i) t[forth[i] - 0x80] = static_cast<std::uint8_t>(0x80 + i);
  return t;
}

constexpr Table kKoiToWin = koi_to_win();
constexpr Table kWinToKoi = invert(kKoiToWin);

static_assert(kKoiToWin[0xC1 - 0x80] == 0xE0 && kKoiToWin[0xE1 - 0x80] == 0xC0 &&
              kKoiToWin[0xC0 - 0x80] == 0xFE && kWinToKoi[0xE0 - 0x80] == 0xC1);

}  // namespace

namespace detail {

void russian_convert(ClientSession& s, const char* mode, char* text) {
  const Table* table = nullptr;
  if (mode != nullptr && std::strcmp(mode, "kw") == 0) {
    table = &kKoiToWin;
  } else if (mode != nullptr && std::strcmp(mode, "wk") == 0) {
    table = &kWinToKoi;
  } else {
    log_text(s, 2, "Unknown option in call to Russian Convert\n");
    return;
  }
  if (!s.cyrillic_conversion || text == nullptr) return;
  for (auto* p = reinterpret_cast<unsigned char*>(text); *p != 0; ++p) {
    if (*p >= 0x80) *p = (*table)[*p - 0x80];
  }
}

}  // namespace detail

}  // namespace dovetel
