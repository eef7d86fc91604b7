// Writing the message-file format: the entries a confirmed run could not
// deliver, so that a script can send exactly those again, and the inbox of
// messages that arrived.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "message_file.hpp"

namespace dovetel::front {

// One entry: the UIN line and the text line, each ended by a line feed,
// every line break of the text (CR LF, LF or CR) written as "$".
std::string format_entry(std::uint32_t uin, std::string_view text);

// Writes the entries to path as a whole: a temporary file beside it, mode
// 0600, written and synced, then renamed over path. Returns 0, or the errno
// of the step that failed (path is then untouched).
int write_entries_atomically(const std::string& path, const std::vector<const MessageEntry*>& entries);

// Appends text (one or more whole entries) to the file, created with mode
// 0600 when missing, and syncs it to disk before returning. The file is
// locked (flock) while it is appended, so that runs sharing one inbox take
// turns. Returns 0, or the errno of the step that failed first: the file is
// then left as it was, a part-written text cut off again, so that no later
// entry joins onto half of this one.
int append_synced(const std::string& path, std::string_view text);

}  // namespace dovetel::front
