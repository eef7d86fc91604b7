/*
 * Outgoing texts are encoded into a caller's buffer and closed with a zero byte; when one is
 * refused, the reason is logged and turned into a failed send result. Received texts are decoded
 * either over themselves or one behind another in a buffer of the converting object. So their
 * pointers stay usable together until that object goes.
 */
#include "session_texts.hpp"

#include <cstring>

#include "log.hpp"

namespace dovetel::detail {

WireText write_wire_text(TextEncoding encoding, const char* text, char* out, std::size_t limit,
                         bool cut) {
  const std::string_view in = text != nullptr ? std::string_view(text) : std::string_view();
  WireText written = encode_text(encoding, in, out, limit);
  out[written.length] = '\0';
  // Only a too-long text is forgiven; an encoding error survives the cut.
  if (cut && written.error == errc::too_long) written.error.clear();
  return written;
}

Sent refuse_text(SessionState& s, const char* what, const WireText& text) {
  if (text.error == errc::not_encodable) {
    log_format(s, 2, kLogLineSize,
               "%s refused: the text holds U+%04lX, a character Windows-1251 lacks\n", what,
               static_cast<unsigned long>(text.character));
  } else if (text.error == errc::invalid_utf8) {
    // The offset counts from zero, the line from one: offset 0 is logged as byte 1.
    log_format(s, 2, kLogLineSize, "%s refused: the text is not UTF-8 from its byte %zu on\n",
               what, text.offset + 1);
  } else {
    log_format(s, 2, kLogLineSize, "%s refused: the text is too long for one packet\n", what);
  }
  return Sent{-1, 0, text.error};
}

char* ReceivedTexts::convert(char* text) {
  const std::size_t length = std::strlen(text);
  if (encoding_ != TextEncoding::utf8) {
    // One byte for one byte, in place.
    decode_text(encoding_, std::string_view(text, length), text, length);
    return text;
  }
  char* out = buffer_.data() + used_;
  const std::size_t room = buffer_.size() - 1 - used_;  // for the text and its zero byte
  const DecodedText decoded =
      room > 0 ? decode_text(encoding_, std::string_view(text, length), out, room - 1)
               : DecodedText{};
  // On failure used_ stays put, so later texts still get this room.
  if (!decoded) return &buffer_.back();
  out[decoded.length] = '\0';
  used_ += decoded.length + 1;
  return out;
}

}  // namespace dovetel::detail
