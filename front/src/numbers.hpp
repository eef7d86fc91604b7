// Numbers read from settings and from the message file.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace dovetel::front {

// White space as the C library's isspace sees it in the C locale.
bool is_space(char c);

// What atoi gives for ordinary input: leading white space, an optional sign
// and the digits up to the first other character; no digits give 0. A value
// that does not fit a signed 32-bit integer gives nothing instead of
// atoi's undefined result.
std::optional<std::int32_t> parse_atoi(std::string_view text);

// A recipient line of the message file: a decimal UIN from 1 to
// 2147483647, nothing else but blanks (spaces, tabs) around it.
std::optional<std::int32_t> parse_recipient(std::string_view line);

}  // namespace dovetel::front
