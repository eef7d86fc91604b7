/*
 * Turns the message file, or standard input, into entries ready to send, refusing the whole input
 * if one part of it is bad. The lines are split first, then paired and checked, then handed to the
 * caller's list in one go. After that each text and the URL must be sendable in the charset before
 * any warning about cut texts is printed. Memory failures while reading come back as a problem
 * value, like bad lines and read errors, so one switch words them all.
 */
#include "message_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "charset.hpp"
#include "console.hpp"
#include "dovetel/protocol.hpp"
#include "numbers.hpp"
#include "settings.hpp"

namespace dovetel::front {

namespace {

using Problem = MessageFileProblem;

// A line as read, whole: its line feed, and a carriage return right before
// it, removed; every other character kept.
struct Line {
  std::string text;
  // Recorded while splitting and refused later, when the line's place in an entry is known. The
  // text is printed through c_str(), which would stop at such a byte.
  bool has_zero_byte = false;
};

// Splits the stream with getline, which returns -1 at the end and on failure alike; errno and
// ferror tell the two apart afterwards.
std::optional<Problem> read_lines(std::FILE* in, std::vector<Line>& lines) {
  char* buffer = nullptr;
  std::size_t capacity = 0;
  ssize_t length;
  errno = 0;
  while ((length = getline(&buffer, &capacity, in)) >= 0) {
    std::string_view line(buffer, static_cast<std::size_t>(length));
    if (!line.empty() && line.back() == '\n') {
      // The carriage return goes only together with a line feed: "a\r\n" gives "a", but a last
      // line "a\r" without a line feed keeps its "\r".
      line.remove_suffix(1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    lines.push_back(Line{std::string(line), line.find('\0') != std::string_view::npos});
    // Storing the line may have changed errno, and the next getline must start from 0, or a normal
    // end could look like ENOMEM.
    errno = 0;
  }
  // Taken before free, which may change errno.
  const int error = errno;
  std::free(buffer);
  // ENOMEM is tested beside ferror because getline can run out of memory without the stream's
  // error flag being set.
  if (std::ferror(in) || error == ENOMEM) {
    Problem problem;
    problem.kind = error == ENOMEM ? Problem::Kind::out_of_memory : Problem::Kind::read_error;
    problem.error_number = error;
    return problem;
  }
  return std::nullopt;
}

// Counts "\r" as blank, since a last line without a line feed can still hold one.
bool is_blank(const Line& line) {
  return line.text.find_first_not_of(" \t\r") == std::string::npos;
}

// Turns a 0-based index into a line number from 1. The kind stays at its default, bad_entry.
Problem bad_entry(std::size_t index, const char* what) {
  Problem problem;
  problem.line = static_cast<long>(index) + 1;
  problem.what = what;
  return problem;
}

}  // namespace

std::string convert_line_breaks(std::string_view line) {
  std::string text;
  // Each "$" grows into two characters, so "a$b" needs 3 + 1 = 4 bytes.
  text.reserve(line.size() + static_cast<std::size_t>(std::count(line.begin(), line.end(), '$')));
  for (const char c : line) {
    if (c == '$') {
      text += "\r\n";
    } else {
      text += c;
    }
  }
  return text;
}

std::optional<MessageFileProblem> read_entries(std::FILE* in, std::vector<MessageEntry>& entries,
                                               Console& console) {
  try {
    std::vector<Line> lines;
    if (auto problem = read_lines(in, lines)) return problem;

    // Blank lines at the very end are no entry; everything before them is.
    std::size_t used = lines.size();
    while (used > 0 && is_blank(lines[used - 1])) --used;

    // Entries gather here first, so a fault on a later line leaves the caller's list as it was.
    std::vector<MessageEntry> read;
    // i is on a UIN line and i + 1 on its message line. For "1001" followed by one blank line,
    // used is 1 but lines.size() is 2, so the entry is accepted with an empty text.
    for (std::size_t i = 0; i < used; i += 2) {
      if (lines[i].has_zero_byte) return bad_entry(i, "the line holds a zero byte");
      const auto uin = parse_recipient(lines[i].text);
      if (!uin) return bad_entry(i, "the UIN line does not hold a UIN from 1 to 2147483647");
      // The message line may be blank, even when it is one of the blank
      // lines at the end.
      if (i + 1 >= lines.size()) return bad_entry(i, "the UIN line has no message line after it");
      if (lines[i + 1].has_zero_byte) return bad_entry(i + 1, "the line holds a zero byte");
      read.push_back(
          MessageEntry{*uin, convert_line_breaks(lines[i + 1].text), static_cast<long>(i) + 2});
    }

    // The message lines as written, "$" and all.
    for (const MessageEntry& entry : read) {
      console.line("--> got uin %d", entry.uin);
      // entry.line - 1 leads back to the raw line, because entry.text already has its "$"
      // converted.
      console.line("    got message %s",
                   lines[static_cast<std::size_t>(entry.line) - 1].text.c_str());
    }
    console.line("No more messages found");
    entries.insert(entries.end(), std::make_move_iterator(read.begin()),
                   std::make_move_iterator(read.end()));
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    Problem problem;
    problem.kind = Problem::Kind::out_of_memory;
    problem.error_number = ENOMEM;
    return problem;
  }
}

// Both sizes are unsigned. Capping url_length bounds what is subtracted, so a very long URL cannot
// wrap the result round; this relies on kMaxUrlTexts being at least kMaxMessageText.
std::size_t longest_sendable_text(bool url_message, std::size_t url_length) {
  if (!url_message) return kMaxMessageText;
  return std::min(kMaxMessageText, kMaxUrlTexts - std::min(url_length, kMaxMessageText));
}

bool read_message_file(const char* path, const SenderSettings& settings,
                       std::vector<MessageEntry>& message_list, Console& console,
                       std::FILE* standard_input) {
  const bool from_stdin = std::strcmp(path, "-") == 0;
  std::FILE* in = from_stdin ? standard_input : std::fopen(path, "r");
  if (in == nullptr) {
    // Saved before the console call, which could change errno.
    const int error = errno;
    console.error("Cannot open file %s [%d:%s]\n", path, error, std::strerror(error));
    return false;
  }
  const auto problem = read_entries(in, message_list, console);
  // Standard input belongs to the caller and stays open.
  if (!from_stdin) std::fclose(in);
  if (problem) {
    switch (problem->kind) {
      case MessageFileProblem::Kind::out_of_memory:
        console.error("out of memory... you lack ram, buy more");
        break;
      case MessageFileProblem::Kind::read_error:
        console.error("Cannot read file %s [%d:%s]\n", path, problem->error_number,
                      std::strerror(problem->error_number));
        break;
      case MessageFileProblem::Kind::bad_entry:
        console.error("%s, line %ld: %s", from_stdin ? "standard input" : path, problem->line,
                      problem->what.c_str());
        break;
    }
    return false;
  }

  // Every text must go on the wire in the charset: the entries and the URL
  // are checked before any traffic, and one that cannot go ends the run.
  bool sendable = true;
  // The loop goes on after a bad entry, so one run names every entry that has to be mended. The
  // entries are already in message_list by now and stay there even when the result is false.
  for (const MessageEntry& entry : message_list) {
    if (const auto why = unsendable(settings.charset, entry.text)) {
      console.error("%s, line %ld, %s; nothing is sent", from_stdin ? "standard input" : path,
                    entry.line, why->c_str());
      sendable = false;
    }
  }
  if (!url_sendable(settings, console)) sendable = false;
  if (!sendable) return false;

  for (const MessageEntry& entry : message_list) warn_of_cut(entry, settings, console);
  return true;
}

// With URL messages off, or no URL set, there is nothing to check and the answer is true.
bool url_sendable(const SenderSettings& settings, Console& console) {
  if (settings.url_enabled == 0 || !settings.url) return true;
  const auto why = unsendable(settings.charset, *settings.url);
  if (why) console.error("The URL, %s; nothing is sent", why->c_str());
  return !why;
}

void warn_of_cut(const MessageEntry& entry, const SenderSettings& settings, Console& console) {
  const bool url_message = settings.url_enabled != 0;
  // Lengths are counted as the charset puts them on the wire, not in bytes of the stored text. A
  // URL message without a URL counts 0 here but still gets the URL message's limit.
  const std::size_t url_length =
      url_message && settings.url ? wire_length(settings.charset, *settings.url) : 0;
  const std::size_t limit = longest_sendable_text(url_message, url_length);
  const std::size_t length = wire_length(settings.charset, entry.text);
  if (length > limit) {
    console.error("The message to %d on line %ld has %zu characters; only the first %zu are sent",
                  entry.uin, entry.line, length, limit);
  }
}

}  // namespace dovetel::front
