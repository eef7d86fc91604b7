// KOI8-R <-> Windows-1251 conversion of the 64 Cyrillic letters.
#include <cstring>
#include <string_view>

#include "session_state.hpp"
#include "log.hpp"
#include "operations.hpp"

namespace dovetel {

namespace detail {

void russian_convert(SessionState& s, const char* mode, char* text) {
  const bool to_wire = mode != nullptr && std::strcmp(mode, "kw") == 0;
  if (!to_wire && !(mode != nullptr && std::strcmp(mode, "wk") == 0)) {
    log_text(s, 2, "Unknown option in call to Russian Convert\n");
    return;
  }
  if (!s.cyrillic_conversion || text == nullptr) return;
  // In place: KOI8-R converts one byte for one byte.
  const std::string_view in(text);
  if (to_wire) {
    encode_text(TextEncoding::koi8_r, in, text, in.size());
  } else {
    decode_text(TextEncoding::koi8_r, in, text, in.size());
  }
}

}  // namespace detail

}  // namespace dovetel
