// Conversion of texts between the application's encoding and the wire's
// Windows-1251, through the tables of code_pages.hpp.
#include "dovetel/text_encoding.hpp"

#include <cstring>

#include "code_pages.hpp"
#include "dovetel/errors.hpp"

namespace dovetel {

namespace {

namespace cp = detail::code_pages;

// One character read from UTF-8: its value and its length in bytes; length
// 0 when the bytes at the start are not UTF-8 (a stray continuation byte, a
// sequence cut short, an overlong form, a surrogate, or a value above
// U+10FFFF).
struct Utf8Character {
  char32_t value = 0;
  std::size_t length = 0;
};

// Needs at least one byte, since the lead is read unchecked; the loop in encode_text guarantees
// it. The lead byte gives the length and the top bits, and each continuation byte adds six more:
// D0 96 gives 0x10, then 0x10 << 6 | 0x16 = 0x416.
Utf8Character read_utf8(std::string_view text) {
  // char may be signed, so bytes from 0x80 up must be made unsigned before they are compared or
  // shifted.
  const auto byte = [&text](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t smallest = 0;  // below this the form is overlong
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
    smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    smallest = 0x10000;
  } else {
    return {};  // a continuation byte, 0xC0, 0xC1 or 0xF5..0xFF
  }
  // Comes before the loop, which would otherwise read past the end of a sequence cut short.
  if (text.size() < length) return {};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {};
    value = (value << 6) | (byte(i) & 0x3F);
  }
  // The lead byte alone does not rule these out: E0 80 80 yields 0, below 0x800; ED A0 80 yields
  // the surrogate 0xD800; F4 90 80 80 yields 0x110000.
  if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {};
  return {value, length};
}

// Takes the result so far by value and adds the error to it, so length and consumed still tell how
// much was converted before the failure.
WireText failed(WireText done, errc why, std::size_t offset, char32_t character = 0) {
  done.error = make_error_code(why);
  done.offset = offset;
  done.character = character;
  return done;
}

}  // namespace

const char* encoding_name(TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::koi8_r:
      return "koi8-r";
    case TextEncoding::utf8:
      return "utf-8";
    case TextEncoding::none:
      return "none";
  }
  // Reached only by a value that is none of the enumerators, such as one cast from an integer.
  return "unknown";
}

WireText encode_text(TextEncoding encoding, std::string_view text, char* out,
                     std::size_t capacity) {
  WireText done;
  if (encoding != TextEncoding::utf8) {
    // One byte for one byte.
    const std::size_t n = text.size() < capacity ? text.size() : capacity;
    for (std::size_t i = 0; i < n; ++i) {
      const auto b = static_cast<std::uint8_t>(text[i]);
      out[i] = static_cast<char>(encoding == TextEncoding::koi8_r && b >= 0x80
                                     ? cp::kKoiToWin[b - 0x80]
                                     : b);
    }
    // Ten bytes into room for eight: eight are written, length and consumed are both 8, and the
    // error's offset is 8, the first byte left out.
    done.length = done.consumed = n;
    if (n < text.size()) return failed(done, errc::too_long, n);
    return done;
  }
  while (done.consumed < text.size()) {
    const Utf8Character c = read_utf8(text.substr(done.consumed));
    if (c.length == 0) return failed(done, errc::invalid_utf8, done.consumed);
    const std::uint8_t b = cp::win_byte(c.value);
    // Zero from win_byte means no counterpart, except for U+0000, whose own byte is zero.
    if (b == 0 && c.value != 0) return failed(done, errc::not_encodable, done.consumed, c.value);
    // Checked after the character is known to be encodable, so with a full buffer an unencodable
    // character is still reported as such.
    if (done.length == capacity) return failed(done, errc::too_long, done.consumed, c.value);
    out[done.length++] = static_cast<char>(b);
    // The two counts part here: three two-byte letters add 6 to consumed but 3 to length.
    done.consumed += c.length;
  }
  return done;
}

DecodedText decode_text(TextEncoding encoding, std::string_view wire, char* out,
                        std::size_t capacity) {
  DecodedText done;
  if (encoding != TextEncoding::utf8) {
    // Byte-for-byte output is all or nothing: a text that does not fit is refused before anything
    // is written, unlike UTF-8 below, which keeps the characters that fitted.
    if (wire.size() > capacity) return done;
    for (std::size_t i = 0; i < wire.size(); ++i) {
      const auto b = static_cast<std::uint8_t>(wire[i]);
      out[i] = static_cast<char>(encoding == TextEncoding::koi8_r && b >= 0x80
                                     ? cp::kWinToKoi[b - 0x80]
                                     : b);
    }
    done.length = wire.size();
    done.complete = true;
    return done;
  }
  for (const char ch : wire) {
    const auto b = static_cast<std::uint8_t>(ch);
    if (b < 0x80) {
      if (done.length == capacity) return done;
      out[done.length++] = ch;
      continue;
    }
    const cp::Utf8Form& form = cp::kWinToUtf8[b - 0x80];
    // length never exceeds capacity, so the subtraction cannot wrap. Testing the whole form first
    // keeps a character from being split: with room for 5 bytes and two-byte letters, two are
    // written and the third ends the call at length 4.
    if (capacity - done.length < form.length) return done;
    std::memcpy(out + done.length, form.bytes.data(), form.length);
    done.length += form.length;
  }
  // Set only once every byte has been converted, which is how the caller tells a full text from a
  // cut one.
  done.complete = true;
  return done;
}

}  // namespace dovetel
