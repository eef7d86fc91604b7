// Message files that break the format are refused whole, with the line at
// fault, before the session starts: nothing goes to a wrong recipient.
#include "program_fixture.hpp"

namespace dovetel::test {
namespace {

// One refused file: `text` is its whole content, `line` the line at fault counted from 1, and
// `what` the exact words expected after that number.
struct BadFile {
  const char* name;
  std::string text;
  int line;
  std::string what;
  // googletest finds this by argument-dependent lookup and prints the case's name in place of the
  // object's raw bytes.
  friend void PrintTo(const BadFile& c, std::ostream* os) { *os << c.name; }
};

class BadMessageFileTest : public ProgramTest, public ::testing::WithParamInterface<BadFile> {};

constexpr char kNotAUin[] = "the UIN line does not hold a UIN from 1 to 2147483647";
constexpr char kNoMessage[] = "the UIN line has no message line after it";

// The whole error output is compared, so a second complaint would fail the test as well.
TEST_P(BadMessageFileTest, IsRefusedBeforeAnyDatagram) {
  const BadFile& c = GetParam();
  configure();
  const std::string path = message_file(c.text);
  const ProgramResult result = run({"-f", path});
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.err,
            "dovetel: " + path + ", line " + std::to_string(c.line) + ": " + c.what + "\n");
  EXPECT_EQ(result.out.find("--> got uin"), std::string::npos) << result.out;
  // Some cases open with a valid entry, such as 1001 and hello; even that one must not be sent.
  EXPECT_TRUE(server.received.empty());
}

// Entries take two lines, so UIN lines are the odd ones. A UIN with no message is reported at its
// own line: 3 for 1001, hi, 1002. The zero-byte text gives its length, 14, because a plain literal
// would end at the zero.
INSTANTIATE_TEST_SUITE_P(
    Files, BadMessageFileTest,
    ::testing::Values(BadFile{"NotANumber", "1001\nhello\nfriend\nhi\n", 3, kNotAUin},
                      BadFile{"NumberThenText", "1001x\nhello\n", 1, kNotAUin},
                      BadFile{"Zero", "0\nhello\n", 1, kNotAUin},
                      BadFile{"Negative", "-1001\nhello\n", 1, kNotAUin},
                      BadFile{"Beyond31Bits", "2147483648\nhello\n", 1, kNotAUin},
                      // Longer than a short line buffer: read whole, refused
                      // whole, never taken in part.
                      BadFile{"LongUinLine", "1001\nhi\n123456789012345\nhello\n", 3, kNotAUin},
                      BadFile{"BlankLineBetweenEntries", "1001\nhi\n\n1002\nthere\n", 3, kNotAUin},
                      BadFile{"UinWithoutMessage", "1001\nhi\n1002\n", 3, kNoMessage},
                      BadFile{"UinWithoutMessageOrLineFeed", "1002", 1, kNoMessage},
                      BadFile{"ZeroByteInMessage", std::string("1001\nhi\0there\n", 14), 2,
                              "the line holds a zero byte"}),
    [](const auto& info) { return std::string(info.param.name); });

// With "-" the text comes from standard input, and the error names that instead of a path. The
// first entry is valid, yet the bad third line keeps it from being sent.
TEST_F(ProgramTest, ARefusedStandardInputIsNamedSo) {
  configure();
  const ProgramResult result = run({"-f", "-"}, "1001\nhi\nnope\n");
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.err, "dovetel: standard input, line 3: " + std::string(kNotAUin) + "\n");
  EXPECT_TRUE(server.received.empty());
}

}  // namespace
}  // namespace dovetel::test
