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
#include <vector>

#include "dovetel/text_encoding.hpp"
#include "message_file.hpp"

namespace dovetel::front {

// The longest line the stream takes, its line feed and a carriage return
// before it not counted; a longer one is a bad entry (a blank one is
// still skipped). Far more than one message carries, so that a long
// message is cut with a warning as in a message file, not refused.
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
  // A recipient outside 1 to 2147483647 is the caller's error:
  // std::invalid_argument.
  EntryStream(TextEncoding charset, std::optional<std::int32_t> recipient);

  // Takes the next bytes of the source: any piece, a line may be cut
  // anywhere and many lines may come at once. Each byte is looked at a
  // fixed number of times, whatever the pieces. Feeding after finish() is
  // the caller's error: std::logic_error.
  void feed(std::string_view bytes);
  // The source has ended: a last line without its line feed counts as a
  // line, and a UIN line left without its message line is a bad entry.
  // A second call does nothing.
  void finish();
  // The next entry or bad entry, in the source's order; none while the
  // next one is not complete yet.
  std::optional<StreamItem> next();
  // Whether finish() was called and every item was taken.
  bool done() const { return finished_ && items_.empty(); }

  // The memory held for the line being read: never more than
  // kMaxStreamLine + 1 bytes (a carriage return may wait for its line
  // feed), however long the line.
  std::size_t line_buffer_capacity() const { return partial_.capacity(); }

 private:
  void keep(std::string_view segment);
  void complete_line(bool ended_by_line_feed);
  void take_line(long number, std::string_view line, bool too_long, bool blank);
  void take_message(std::int32_t uin, long number, std::string_view line);
  void refuse(long number, std::string what);

  TextEncoding charset_;
  std::optional<std::int32_t> recipient_;
  // The line being read, up to kMaxStreamLine + 1 bytes; once it is longer
  // it is emptied and only partial_too_long_ is left of it.
  std::vector<char> partial_;
  bool partial_too_long_ = false;
  bool partial_blank_ = true;  // nothing but blanks, tabs and CRs so far
  long line_number_ = 0;       // lines complete so far
  // Two-line entries: the UIN line waiting for its message line.
  std::optional<std::int32_t> pending_uin_;
  long pending_line_ = 0;
  // A refused UIN line: the line after it is its message line, skipped.
  bool skip_message_line_ = false;
  // Not bounded here: the caller takes the items as they come, and the
  // queue grows only with what was fed, one item at most for each line,
  // whose text is at most twice the line ("$" becomes CR LF).
  std::deque<StreamItem> items_;
  bool finished_ = false;
};

}  // namespace dovetel::front
