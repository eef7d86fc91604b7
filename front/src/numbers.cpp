/*
 * Parses decimal numbers without undefined overflow: one lenient reader in the manner of atoi,
 * which ignores what follows the digits, and one strict reader for recipient lines. Both take
 * their digits through accumulate, which moves the shared position and stops at the given limit.
 */
#include "numbers.hpp"

#include <limits>

namespace dovetel::front {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Adds the digits from position i on; false once the value leaves
// [0, limit].
bool accumulate(std::string_view text, std::size_t& i, std::int64_t limit, std::int64_t& value) {
  // The limit is tested after every digit, so value stays near 32 bits and the multiplication
  // cannot overflow 64.
  value = 0;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > limit) return false;
  }
  return true;
}

}  // namespace

std::optional<std::int32_t> parse_atoi(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // The negative side reaches one further: "-2147483648" is accepted, "2147483648" is not.
  const std::int64_t limit = negative ? -std::int64_t{std::numeric_limits<std::int32_t>::min()}
                                      : std::int64_t{std::numeric_limits<std::int32_t>::max()};
  std::int64_t value = 0;
  if (!accumulate(text, i, limit, value)) return std::nullopt;
  return static_cast<std::int32_t>(negative ? -value : value);
}

std::optional<std::int32_t> parse_recipient(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  const std::size_t first_digit = i;
  std::int64_t value = 0;
  if (!accumulate(line, i, std::numeric_limits<std::int32_t>::max(), value)) return std::nullopt;
  // Refuses a line with no digits, which includes a signed one, and zero; "007" passes as 7.
  if (i == first_digit || value == 0) return std::nullopt;
  while (i < line.size() && is_blank(line[i])) ++i;
  if (i != line.size()) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

}  // namespace dovetel::front
