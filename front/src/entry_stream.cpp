#include "entry_stream.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "charset.hpp"
#include "numbers.hpp"

namespace dovetel::front {

namespace {

// What the buffer of the line being read may hold: the longest line and a
// carriage return that waits to learn whether a line feed follows it.
constexpr std::size_t kStreamLineKept = kMaxStreamLine + 1;

// The characters of a blank line.
constexpr char kStreamBlanks[] = " \t\r";

// The file reader's wording (message_file.cpp), so that a line at fault
// reads the same from a file and from a stream.
constexpr char kStreamNotUin[] = "the UIN line does not hold a UIN from 1 to 2147483647";
constexpr char kStreamNoMessageLine[] = "the UIN line has no message line after it";
constexpr char kStreamZeroByte[] = "the line holds a zero byte";

std::string stream_line_too_long() {
  return "the line is longer than " + std::to_string(kMaxStreamLine) + " bytes";
}

bool stream_line_has_zero(std::string_view line) {
  return std::memchr(line.data(), '\0', line.size()) != nullptr;
}

}  // namespace

EntryStream::EntryStream(TextEncoding charset, std::optional<std::int32_t> recipient)
    : charset_(charset), recipient_(recipient) {
  if (recipient_ && *recipient_ < 1) {
    throw std::invalid_argument("EntryStream: the recipient is not a UIN from 1 to 2147483647");
  }
}

void EntryStream::feed(std::string_view bytes) {
  if (finished_) throw std::logic_error("EntryStream: bytes fed after finish()");
  while (!bytes.empty()) {
    const void* found = std::memchr(bytes.data(), '\n', bytes.size());
    if (found == nullptr) {
      keep(bytes);
      return;
    }
    const auto length = static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
    keep(bytes.substr(0, length));
    complete_line(true);
    bytes.remove_prefix(length + 1);
  }
}

void EntryStream::finish() {
  if (finished_) return;
  if (!partial_.empty() || partial_too_long_) complete_line(false);
  if (pending_uin_) {
    refuse(pending_line_, kStreamNoMessageLine);
    pending_uin_.reset();
  }
  skip_message_line_ = false;
  std::vector<char>().swap(partial_);
  finished_ = true;
}

std::optional<StreamItem> EntryStream::next() {
  if (items_.empty()) return std::nullopt;
  StreamItem item = std::move(items_.front());
  items_.pop_front();
  return item;
}

// Adds a piece of the line being read, which holds no line feed. Looks at
// each byte once for blankness (only while the line is still blank) and
// copies it at most once.
void EntryStream::keep(std::string_view segment) {
  if (segment.empty()) return;
  if (partial_blank_ && segment.find_first_not_of(kStreamBlanks) != std::string_view::npos) {
    partial_blank_ = false;
  }
  if (partial_too_long_) return;
  if (segment.size() > kStreamLineKept - partial_.size()) {
    // Past the bound: nothing more of this line is kept, up to its end.
    partial_too_long_ = true;
    partial_.clear();
    return;
  }
  const std::size_t needed = partial_.size() + segment.size();
  if (needed > partial_.capacity()) {
    // Grows as a vector would, but never past the bound.
    partial_.reserve(std::min(kStreamLineKept, std::max(needed, 2 * partial_.capacity())));
  }
  partial_.insert(partial_.end(), segment.begin(), segment.end());
}

void EntryStream::complete_line(bool ended_by_line_feed) {
  // A line is at least one byte of input (its line feed, or at the end a
  // byte without one), so the count cannot outgrow a long.
  ++line_number_;
  std::string_view line(partial_.data(), partial_.size());
  bool too_long = partial_too_long_;
  if (!too_long) {
    if (ended_by_line_feed && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    too_long = line.size() > kMaxStreamLine;
  }
  take_line(line_number_, line, too_long, partial_blank_);
  partial_.clear();
  partial_too_long_ = false;
  partial_blank_ = true;
}

void EntryStream::take_line(long number, std::string_view line, bool too_long, bool blank) {
  if (recipient_) {
    if (blank) return;
    if (too_long) {
      refuse(number, stream_line_too_long());
      return;
    }
    take_message(*recipient_, number, line);
    return;
  }

  if (skip_message_line_) {
    skip_message_line_ = false;
    return;
  }
  if (pending_uin_) {
    // The message line: it may be blank, as in a message file.
    const std::int32_t uin = *pending_uin_;
    pending_uin_.reset();
    if (too_long) {
      refuse(number, stream_line_too_long());
    } else {
      take_message(uin, number, line);
    }
    return;
  }

  // A UIN line is expected. When it is refused, the line after it is its
  // message line and goes with it, so that the entries after it are read
  // as their writer meant.
  if (blank) return;
  if (too_long) {
    refuse(number, stream_line_too_long());
    skip_message_line_ = true;
    return;
  }
  if (stream_line_has_zero(line)) {
    refuse(number, kStreamZeroByte);
    skip_message_line_ = true;
    return;
  }
  const auto uin = parse_recipient(line);
  if (!uin) {
    refuse(number, kStreamNotUin);
    skip_message_line_ = true;
    return;
  }
  pending_uin_ = *uin;
  pending_line_ = number;
}

void EntryStream::take_message(std::int32_t uin, long number, std::string_view line) {
  if (stream_line_has_zero(line)) {
    refuse(number, kStreamZeroByte);
    return;
  }
  std::string text = convert_line_breaks(line);
  if (auto why = unsendable(charset_, text)) {
    refuse(number, std::move(*why));
    return;
  }
  items_.emplace_back(MessageEntry{uin, std::move(text), number});
}

void EntryStream::refuse(long number, std::string what) {
  items_.emplace_back(BadEntry{number, std::move(what)});
}

}  // namespace dovetel::front
