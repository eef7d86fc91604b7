// Numbers from the settings (atoi rules, but no undefined result) and the
// recipient lines of the message file (strict).
#include "numbers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dovetel::front {
namespace {

// Runs two number parsers over tables of texts: parse_atoi, which stops at the first character
// that is no digit and gives 0 when there is no number, and parse_recipient, which takes the whole
// text or refuses it. Both tables share this pair of text and expected value, where an empty
// optional means refused. One more test for each parser passes a shortened view whose next
// character in memory would change the result.
struct NumberCase {
  std::string text;
  std::optional<std::int32_t> expected;
};

TEST(ParseAtoi, GivesAtoiResultOrNothingWhenOutOfRange) {
  const NumberCase cases[] = {
      // What atoi gives.
      {"123", 123},
      {"  42", 42},
      {" \t\n\v\f\r9", 9},
      {"+7", 7},
      {"-5", -5},
      {"-0", 0},
      {"12abc", 12},
      {"12 34", 12},
      {"abc", 0},
      {"", 0},
      {"-", 0},
      {"+", 0},
      {"+-5", 0},
      {"- 5", 0},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"2147483647xyz", 2147483647},
      // Long but in range.
      {"0000000000000000000042", 42},
      {"-0000000000000000000042", -42},
      // Out of int32 range.
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"4294967296", std::nullopt},
      {"4294967301", std::nullopt},  // 5 modulo 2^32
      {"99999999999999999999", std::nullopt},
      {"  +99999999999999999999abc", std::nullopt},
  };
  for (const auto& c : cases) {
    // All rows fail at the same source line, so the trace carries the text that tells them apart.
    SCOPED_TRACE("text \"" + c.text + "\"");
    EXPECT_EQ(parse_atoi(c.text), c.expected);
  }
}

TEST(ParseAtoi, ReadsOnlyTheGivenView) {
  const std::string text = "123456";
  // The view ends after 123 but the buffer goes on, so reading up to the terminating zero would
  // give 123456.
  EXPECT_EQ(parse_atoi(std::string_view(text).substr(0, 3)), 123);
}

TEST(ParseRecipient, AcceptsOnlyAUinWithBlanksAround) {
  // Blanks here are spaces and tabs: "5\r" and "\v5" are refused, though parse_atoi skips both
  // characters in front of a number.
  const NumberCase cases[] = {
      {"1", 1},
      {"42", 42},
      {"  42", 42},
      {"42  ", 42},
      {"\t 42 \t", 42},
      {"2147483647", 2147483647},
      {"0000000000000000000042", 42},
      {"0", std::nullopt},
      {"000", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\t", std::nullopt},
      {"12abc", std::nullopt},
      {"abc", std::nullopt},
      {"+5", std::nullopt},
      {"-5", std::nullopt},
      {"2147483648", std::nullopt},
      {"4294967301", std::nullopt},
      {"99999999999999999999999999999999999999999999999999", std::nullopt},
      {"1 2", std::nullopt},
      {"5\r", std::nullopt},
      {"\v5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("line \"" + c.text + "\"");
    EXPECT_EQ(parse_recipient(c.text), c.expected);
  }
}

TEST(ParseRecipient, ReadsOnlyTheGivenView) {
  const std::string text = "12x";
  EXPECT_EQ(parse_recipient(std::string_view(text).substr(0, 2)), 12);
}

}  // namespace
}  // namespace dovetel::front
