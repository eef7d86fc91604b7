#include "charset.hpp"

#include <langinfo.h>

#include <clocale>
#include <cstdio>
#include <cstring>

#include "dovetel/errors.hpp"

namespace dovetel::front {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (c != b[i]) return false;
  }
  return true;
}

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 character that starts with `lead`,
// from its first byte alone.
std::size_t sequence_length(char lead) {
  const auto b = static_cast<unsigned char>(lead);
  if (b < 0x80) return 1;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  return 4;
}

// The column of the character at `offset` of a text whose bytes before it
// are valid in `encoding`: characters counted from 1, a CR LF pair as one.
std::size_t column_of(TextEncoding encoding, std::string_view text, std::size_t offset) {
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (encoding == TextEncoding::utf8 && continuation(text[i])) continue;
    if (text[i] == '\r' && i + 1 < offset && text[i + 1] == '\n') continue;
    ++column;
  }
  return column;
}

}  // namespace

std::optional<TextEncoding> parse_charset(std::string_view name) {
  if (same_name(name, "koi8-r")) return TextEncoding::koi8_r;
  if (same_name(name, "utf-8")) return TextEncoding::utf8;
  if (same_name(name, "none")) return TextEncoding::none;
  if (same_name(name, "locale")) return locale_encoding();
  return std::nullopt;
}

TextEncoding locale_encoding() {
  // Reads the environment's character set and puts the program's own back,
  // so that nothing else the program does depends on the locale.
  const char* current = std::setlocale(LC_CTYPE, nullptr);
  const std::string previous = current != nullptr ? current : "C";
  bool utf8 = false;
  if (std::setlocale(LC_CTYPE, "") != nullptr) {
    const char* codeset = nl_langinfo(CODESET);
    utf8 = codeset != nullptr && (std::strcmp(codeset, "UTF-8") == 0);
  }
  std::setlocale(LC_CTYPE, previous.c_str());
  return utf8 ? TextEncoding::utf8 : TextEncoding::koi8_r;
}

std::optional<std::string> unsendable(TextEncoding encoding, std::string_view text) {
  // Windows-1251 takes at most one byte for each byte of the text.
  std::string scratch(text.size(), '\0');
  const WireText wire = encode_text(encoding, text, scratch.data(), scratch.size());
  if (wire) return std::nullopt;
  char what[160];
  const std::size_t column = column_of(encoding, text, wire.offset);
  if (wire.error == errc::not_encodable) {
    const std::size_t length = sequence_length(text[wire.offset]);
    std::snprintf(what, sizeof what, "column %zu: U+%04lX (%.*s) has no Windows-1251 form", column,
                  static_cast<unsigned long>(wire.character), static_cast<int>(length),
                  text.data() + wire.offset);
  } else {
    std::snprintf(what, sizeof what, "column %zu: byte 0x%02X is not UTF-8", column,
                  static_cast<unsigned>(static_cast<unsigned char>(text[wire.offset])));
  }
  return std::string(what);
}

bool looks_like_utf8(std::string_view text) {
  bool beyond_ascii = false;
  for (const char c : text) {
    beyond_ascii = beyond_ascii || (static_cast<unsigned char>(c) & 0x80) != 0;
  }
  return beyond_ascii && utf8_prefix_length(text) == text.size();
}

std::size_t utf8_prefix_length(std::string_view text) {
  // The library's UTF-8 reading stops at a character Windows-1251 lacks, at
  // bytes that are not UTF-8, and where its output is full: past a
  // character it lacks (whole, as it was read) and past a full output, read
  // on. Each stop moves forward, so the whole takes one pass.
  char scratch[256];
  std::size_t done = 0;
  while (done < text.size()) {
    const std::string_view rest = text.substr(done);
    const WireText wire = encode_text(TextEncoding::utf8, rest, scratch, sizeof scratch);
    if (wire) return text.size();
    if (wire.error == errc::not_encodable) {
      done += wire.offset + sequence_length(rest[wire.offset]);
    } else if (wire.error == errc::too_long && wire.consumed > 0) {
      done += wire.consumed;
    } else {
      return done + wire.offset;  // invalid_utf8
    }
  }
  return done;
}

std::size_t wire_length(TextEncoding encoding, std::string_view text) {
  if (encoding != TextEncoding::utf8) return text.size();
  std::size_t n = 0;
  for (const char c : text) {
    if (!continuation(c)) ++n;
  }
  return n;
}

std::string_view wire_prefix(TextEncoding encoding, std::string_view text, std::size_t limit) {
  if (encoding != TextEncoding::utf8) return text.substr(0, limit);
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!continuation(text[i]) && characters++ == limit) return text.substr(0, i);
  }
  return text;
}

std::string shown_text(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    shown += text[i];
  }
  return shown;
}

}  // namespace dovetel::front
