// The message file: two-line entries, a line with the recipient's UIN and a
// line with the message text, in which "$" stands for a line break. The path
// "-" reads standard input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console.hpp"

namespace dovetel::front {

struct MessageEntry {
  std::int32_t uin = 0;  // 1 to 2147483647
  std::string text;      // after the "$" conversion
  long line = 0;         // the message line's number in the file, from 1
};

struct SenderSettings;

// A message line's text: each "$" becomes a line break, CR LF. The file
// reader and the streamed source (entry_stream.hpp) both use it.
std::string convert_line_breaks(std::string_view line);

// Why a file was refused.
struct MessageFileProblem {
  enum class Kind { bad_entry, read_error, out_of_memory };
  Kind kind = Kind::bad_entry;
  long line = 0;         // bad_entry: the line at fault
  std::string what;      // bad_entry: what is wrong with it
  int error_number = 0;  // read_error: errno
};

// Reads the whole stream into `entries`, printing "--> got uin" and
// "    got message" for each entry and "No more messages found" at its end.
// Checks every line first: a file that breaks the format adds no entry.
std::optional<MessageFileProblem> read_entries(std::FILE* in, std::vector<MessageEntry>& entries,
                                               Console& console);

// Reads the file (or `standard_input` for "-") into message_list, every
// entry in file order with no limit on their number, before the session
// starts. A file that cannot be opened or read, or that breaks the format,
// gets one error line and false: the run ends with the failure status.
// Refuses, naming line and character, every entry (and the URL) that the
// charset cannot put on the wire, and gives false then. Warns about every
// message longer than one message can carry.
bool read_message_file(const char* path, const SenderSettings& settings,
                       std::vector<MessageEntry>& message_list, Console& console,
                       std::FILE* standard_input);

// Whether the URL (-u, url=) can go on the wire in the charset, when URL
// messages are on; a line says why not.
bool url_sendable(const SenderSettings& settings, Console& console);

// Warns when the entry's text is longer than one message can carry (with
// the URL, for URL messages): only its start is sent.
void warn_of_cut(const MessageEntry& entry, const SenderSettings& settings, Console& console);

// The longest text one entry can send whole: a plain message's limit, or
// what is left of a URL message beside the URL.
std::size_t longest_sendable_text(bool url_message, std::size_t url_length);

}  // namespace dovetel::front
