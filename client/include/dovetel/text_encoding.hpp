// Text encodings: how the application's texts are written, and their
// conversion to and from the wire, where texts travel in Windows-1251
// (CP1251). A session converts its message texts with its encoding; these
// functions do the same for an application that wants to check or convert a
// text itself. None of them allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <system_error>

namespace dovetel {

enum class TextEncoding : std::uint8_t {
  // KOI8-R texts: the 64 Cyrillic letters A to YA are converted to and from
  // Windows-1251, every other byte is left as it is. The default.
  koi8_r,
  // UTF-8 texts: every character is converted to and from Windows-1251; a
  // character the code page lacks, or bytes that are not UTF-8, are refused
  // when sending.
  utf8,
  // Bytes as they are, both ways.
  none,
};

// The name used in settings: "koi8-r", "utf-8" or "none".
const char* encoding_name(TextEncoding encoding);

// A text written for the wire, or why it could not be.
struct WireText {
  // errc::invalid_utf8, errc::not_encodable, or errc::too_long when the
  // output ran out of room; empty on success.
  std::error_code error;
  std::size_t length = 0;    // bytes written to the output (without a zero)
  std::size_t consumed = 0;  // bytes of the input converted; all of it on success
  // On error: the offset in the input of the character at fault (of the
  // first character that did not fit, for too_long).
  std::size_t offset = 0;
  char32_t character = 0;  // not_encodable: the character

  explicit operator bool() const { return !error; }
};

// Converts `text` from `encoding` to Windows-1251 into `out`, which holds
// `capacity` bytes; writes no terminating zero. On too_long the output holds
// every whole character that fitted (`length` bytes from `consumed` input
// bytes); on the other errors what came before the fault.
WireText encode_text(TextEncoding encoding, std::string_view text, char* out,
                     std::size_t capacity);

// How many bytes decoding can make of one wire byte at most: a capacity of
// this many times the wire text's length always suffices.
inline constexpr std::size_t kMaxDecodedPerWireByte = 3;

// Converts a Windows-1251 text from the wire into `encoding` in `out`;
// writes no terminating zero. Every byte has a form: the one byte
// Windows-1251 leaves unassigned (0x98) reads as U+FFFD in UTF-8. Returns
// the length written, or nothing when `capacity` is too small (the output
// is then incomplete).
struct DecodedText {
  bool complete = false;
  std::size_t length = 0;

  explicit operator bool() const { return complete; }
};
DecodedText decode_text(TextEncoding encoding, std::string_view wire, char* out,
                        std::size_t capacity);

}  // namespace dovetel
