// KOI8-R <-> Windows-1251 conversion of the 64 Cyrillic letters.
#include <cstdint>
#include <cstring>

#include "code_pages.hpp"
#include "dovetel/client.hpp"
#include "log.hpp"
#include "operations.hpp"

namespace dovetel {

namespace detail {

void russian_convert(ClientSession& s, const char* mode, char* text) {
  const code_pages::ByteTable* table = nullptr;
  if (mode != nullptr && std::strcmp(mode, "kw") == 0) {
    table = &code_pages::kKoiToWin;
  } else if (mode != nullptr && std::strcmp(mode, "wk") == 0) {
    table = &code_pages::kWinToKoi;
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
