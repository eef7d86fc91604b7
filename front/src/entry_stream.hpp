// The message source read as a stream (--follow): bytes come in pieces, as
// a pipe or a growing file gives them, and each entry is taken as soon as
// its last line is complete. The entries keep the message file's rules: a
// UIN line and a message line, "$" for a line break, the charset's check.
// With a recipient set (--to), every line is one message to it.
//
// A bad entry is reported and skipped; the entries after it still come.
// Blank lines where a UIN line (or, with a recipient, a message) is
// expected are skipped silently. A line longer than kMaxStreamLine is a
// bad entry; it is not kept in memory past that bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "dovetel/text_encoding.hpp"
#include "message_file.hpp"

namespace dovetel::front {

// The longest line the stream takes; a longer one is a bad entry. Far more
// than one message carries, so that a long message is cut with a warning
// as in a message file, not refused.
inline constexpr std::size_t kMaxStreamLine = 64 * 1024;

// An entry that cannot be sent: the line at fault (from 1) and why.
struct BadEntry {
  long line = 0;
  std::string what;
};

using StreamItem = std::variant<MessageEntry, BadEntry>;

class EntryStream {
 public:
  // `recipient`: every line is a message to it; none: two-line entries.
  EntryStream(TextEncoding charset, std::optional<std::int32_t> recipient);

  // Takes the next bytes of the source.
  void feed(std::string_view bytes);
  // The source has ended: a last line without its line feed counts as a
  // line, and a UIN line left without its message line is a bad entry.
  void finish();
  // The next entry or bad entry, in the source's order; none while the
  // next one is not complete yet.
  std::optional<StreamItem> next();
  // Whether finish() was called and every item was taken.
  bool done() const { return finished_ && items_.empty(); }

 private:
  void take_line(std::string_view line);

  TextEncoding charset_;
  std::optional<std::int32_t> recipient_;
  std::string partial_;       // the line being read, up to kMaxStreamLine
  bool partial_too_long_ = false;
  long line_number_ = 0;      // lines complete so far
  // Two-line entries: the UIN line waiting for its message line.
  std::optional<std::int32_t> pending_uin_;
  long pending_line_ = 0;
  std::optional<BadEntry> pending_bad_;  // a bad UIN line: its message line is skipped too
  std::deque<StreamItem> items_;
  bool finished_ = false;
};

}  // namespace dovetel::front
