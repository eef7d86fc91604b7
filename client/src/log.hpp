// The log rule: a line of level L reaches the session's log hooks only when
// one of them is set and log_level is at least L. Both are tested before
// anything is formatted.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "session_state.hpp"

namespace dovetel::detail {

// Formatting buffers: most lines use the largest; lines naming a host name
// and search results use 512 bytes, the other user-event lines 256.
inline constexpr std::size_t kLogLineSize = 1024;
inline constexpr std::size_t kHostLogLineSize = 512;
inline constexpr std::size_t kSearchResultLogLineSize = 512;
inline constexpr std::size_t kEventLogLineSize = 256;

bool log_wanted(const SessionState& s, std::uint8_t level);

// A fixed line.
void log_text(SessionState& s, std::uint8_t level, const char* text);

// A line formatted into a buffer of buffer_size bytes (at most kLogLineSize).
// A line longer than the buffer is cut to buffer_size - 1 characters.
void log_format(SessionState& s, std::uint8_t level, std::size_t buffer_size, const char* format,
                ...) __attribute__((format(printf, 4, 5)));
void log_vformat(SessionState& s, std::uint8_t level, std::size_t buffer_size, const char* format,
                 va_list args) __attribute__((format(printf, 4, 0)));

}  // namespace dovetel::detail

namespace dovetel {

// The same rule for the global API's session.
using detail::kLogLineSize;
void log_text(std::uint8_t level, const char* text);
void log_format(std::uint8_t level, std::size_t buffer_size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace dovetel
