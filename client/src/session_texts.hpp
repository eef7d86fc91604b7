// A session's texts on their way to and from the wire, in the session's
// text encoding: outgoing texts written into a caller's buffer, refusals
// logged, and received texts converted without allocating.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "session_state.hpp"
#include "dovetel/protocol.hpp"
#include "dovetel/text_encoding.hpp"
#include "packet.hpp"

namespace dovetel::detail {

// The encoding a session's texts are converted with: its text encoding, or
// none while its Cyrillic conversion is switched off.
inline TextEncoding session_encoding(const SessionState& s) {
  return s.cyrillic_conversion ? s.text_encoding : TextEncoding::none;
}

// Writes `text` (none reads as empty) in `encoding` into `out`, at most
// `limit` bytes, and a zero byte after it; `out` holds limit + 1 bytes. A
// text longer than the limit stays a too_long failure, or with `cut` is cut
// after its last whole character that fits and succeeds.
WireText write_wire_text(TextEncoding encoding, const char* text, char* out, std::size_t limit,
                         bool cut);

// Logs why a text was refused ("<what> refused: ...") and returns the
// refusal.
Sent refuse_text(SessionState& s, const char* what, const WireText& text);

// Received texts in the session's encoding. KOI8-R and none convert a text
// in place; UTF-8, which can grow a text to three times its length, writes
// it into this object's buffer, which holds every text of one datagram.
class ReceivedTexts {
 public:
  explicit ReceivedTexts(const SessionState& s) : encoding_(session_encoding(s)) {
    buffer_.back() = '\0';
  }
  ReceivedTexts(const ReceivedTexts&) = delete;
  ReceivedTexts& operator=(const ReceivedTexts&) = delete;

  // The zero-terminated wire text `text`, converted; the result lives as
  // long as this object and the packet.
  char* convert(char* text);

 private:
  TextEncoding encoding_;
  // The texts of one datagram, each with its zero byte, lie in the
  // datagram and the zero byte after it; decoded, each grows at most
  // threefold. The last byte stays zero: an empty text for a text beyond
  // that room, which no datagram can bring.
  std::array<char, (kReceiveBufferSize + 1) * kMaxDecodedPerWireByte + 1> buffer_;
  std::size_t used_ = 0;
};

}  // namespace dovetel::detail
