// The message file read from memory streams: the entries it gives, the line
// at fault when it breaks the format, and the console lines around it.
#include "message_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "console.hpp"
#include "settings.hpp"

namespace dovetel::front {
namespace {

using Entry = std::tuple<std::int32_t, std::string, long>;  // uin, text, line

// Turns the entries into tuples, which compare member by member and which the test library can
// print, so whole lists can be compared at once.
std::vector<Entry> as_tuples(const std::vector<MessageEntry>& entries) {
  std::vector<Entry> result;
  for (const auto& e : entries) result.emplace_back(e.uin, e.text, e.line);
  return result;
}

// A read-only stream over the bytes of `text`, zero bytes included.
struct MemoryStream {
  explicit MemoryStream(std::string text) : bytes(std::move(text)) {
    // The length is passed explicitly, so a zero byte does not end the input. The stream reads
    // from the buffer of this object, which is why the text is moved into the member first.
    file = fmemopen(bytes.data(), bytes.size(), "r");
  }
  ~MemoryStream() {
    if (file != nullptr) std::fclose(file);
  }
  // A copy would close the same stream twice, and its stream would read from the other object's
  // buffer.
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;

  // Must stay unchanged while the stream is open. The destructor closes the stream before this
  // member is destroyed.
  std::string bytes;
  std::FILE* file = nullptr;
};

// Keeps the console lines of the reader out of the test output.
class QuietConsole : public ::testing::Test {
 protected:
  Console console;
};

// The line counts from 1, and the fragment only has to occur somewhere in the reported text.
struct BadEntry {
  long line;
  std::string what_fragment;
};

// The name becomes part of the test's name, so it must be unique and made of letters and digits.
struct FileCase {
  std::string name;
  std::string input;
  std::vector<Entry> entries;       // when the file is good
  std::optional<BadEntry> problem;  // when it is not
};

constexpr char kNotUin[] = "does not hold a UIN";
constexpr char kNoMessage[] = "no message line";
constexpr char kZeroByte[] = "zero byte";

// The test library finds this through the namespace of FileCase and prints the name instead of the
// whole case, whose input may be thousands of bytes long.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

FileCase good(std::string name, std::string input, std::vector<Entry> entries) {
  return {std::move(name), std::move(input), std::move(entries), std::nullopt};
}

// A UIN without a message is reported at the UIN's own line, 3 for "5, hi, 6". A zero byte is
// reported at the line that holds it, even when that is the message line.
FileCase bad(std::string name, std::string input, long line, std::string what) {
  return {std::move(name), std::move(input), {}, BadEntry{line, std::move(what)}};
}

std::vector<FileCase> file_cases() {
  using namespace std::string_literals;
  // Lines come in pairs, UIN then message, and an entry records the number of its message line,
  // hence 2 and 4. A message line may be empty or blank and still counts. Blank lines are skipped
  // only when nothing but blanks follows them to the end; one before a further UIN is an error at
  // its own line. A dollar sign becomes CR LF, while a CR is dropped just before the line end.
  std::vector<FileCase> cases = {
      good("Empty", "", {}),
      good("TwoEntries", "5\nhello\n6\nworld\n", {{5, "hello", 2}, {6, "world", 4}}),
      good("LastLineWithoutNewline", "5\nhello\n6\nworld", {{5, "hello", 2}, {6, "world", 4}}),
      good("LastLineOfOneCharacter", "5\nx", {{5, "x", 2}}),
      good("CrlfLineEnds", "5\r\nhello\r\n6\r\na\rb\r\n", {{5, "hello", 2}, {6, "a\rb", 4}}),
      good("DollarIsLineBreak", "5\none$two\n", {{5, "one\r\ntwo", 2}}),
      good("DollarsEverywhere", "5\n$a$$b$\r\n", {{5, "\r\na\r\n\r\nb\r\n", 2}}),
      good("BlanksAroundUin", " \t5 \t\nhi\n", {{5, "hi", 2}}),
      good("LargestUin", "2147483647\nmax\n", {{2147483647, "max", 2}}),
      good("BlankLinesAtEnd", "5\nhi\n\n   \n\t\n \t \r\n\n  ", {{5, "hi", 2}}),
      good("CrlfFileEndingInLoneCr", "5\r\nhi\r\n\r\n\r", {{5, "hi", 2}}),
      good("EmptyMessageLine", "5\n\n6\nsix\n", {{5, "", 2}, {6, "six", 4}}),
      good("EmptyLastMessageLine", "5\n\n", {{5, "", 2}}),
      good("EmptyLastMessageLineBeforeBlankLines", "5\nhi\n6\n\n\n \n", {{5, "hi", 2}, {6, "", 4}}),
      good("BlankMessageLineKept", "5\n  \t \n6\nx\n", {{5, "  \t ", 2}, {6, "x", 4}}),
      good("MessageLineLooksLikeUin", "5\n6\n7\n8\n", {{5, "6", 2}, {7, "8", 4}}),
      bad("BlankLineWhereUinExpected", "5\nhi\n\n6\nyo\n", 3, kNotUin),
      bad("BlankFirstLine", "\n5\nhi\n", 1, kNotUin),
      bad("UinNotANumber", "5\nhi\nbob\nyo\n", 3, kNotUin),
      bad("UinWithTrailingText", "5x\nhi\n", 1, kNotUin),
      bad("UinZero", "5\nhi\n0\nyo\n", 3, kNotUin),
      bad("UinTooLarge", "2147483648\nhi\n", 1, kNotUin),
      bad("UinNegative", "-5\nhi\n", 1, kNotUin),
      bad("UinWithoutMessageLine", "5\nhi\n6\n", 3, kNoMessage),
      bad("UinWithoutMessageLineOrNewline", "5\nhi\n6", 3, kNoMessage),
      bad("OnlyAUin", "5", 1, kNoMessage),
      bad("ZeroByteInMessage", "5\nhi\n6\nh\0i\n"s, 4, kZeroByte),
      bad("ZeroByteInUinLine", "5\nhi\n6\0\nyo\n"s, 3, kZeroByte),
      bad("ZeroByteInLastLine", "5\nhi\n\0"s, 3, kZeroByte),
      bad("ErrorAfterGoodEntries", "1\na\n2\nb\n3\nc\nx\nd\n", 7, kNotUin),
  };

  // Long lines are read whole, so the lines after them stay in step.
  const std::string long_message(3000, 'm');
  cases.push_back(good("UinFollowedByManyBlanks",
                       "123" + std::string(3000, ' ') + "\n" + long_message + "\n7\nlast\n",
                       {{123, long_message, 2}, {7, "last", 4}}));
  // Length alone does not make a UIN bad: 4999 zeros and a 9 are the number 9, whereas the 5000
  // nines of the next case are too large.
  cases.push_back(good("UinWithManyLeadingZeros",
                       std::string(4999, '0') + "9\nnine\n8\n" + long_message + "\n",
                       {{9, "nine", 2}, {8, long_message, 4}}));
  cases.push_back(
      bad("UinOfManyDigits", "5\nhi\n" + std::string(5000, '9') + "\nyo\n", 3, kNotUin));
  cases.push_back(
      bad("ErrorAfterLongMessage", "5\n" + long_message + "\n6\nx\nbad\ny\n", 5, kNotUin));

  // No limit on the number of entries.
  std::string many;
  std::vector<Entry> many_entries;
  for (int i = 0; i < 600; ++i) {
    many += std::to_string(1000 + i) + "\nmessage " + std::to_string(i) + "\n";
    many_entries.emplace_back(1000 + i, "message " + std::to_string(i), 2L * i + 2);
  }
  cases.push_back(good("SixHundredEntries", many, many_entries));
  return cases;
}

// QuietConsole is already a test fixture, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class ReadEntries : public QuietConsole, public ::testing::WithParamInterface<FileCase> {};

TEST_P(ReadEntries, GivesTheEntriesOrTheLineAtFault) {
  const FileCase& c = GetParam();
  MemoryStream stream(c.input);
  ASSERT_NE(stream.file, nullptr);
  // Entries already in the list stay; new ones come after them.
  const MessageEntry earlier{42, "earlier", 9};
  std::vector<MessageEntry> entries{earlier};

  const auto problem = read_entries(stream.file, entries, console);

  if (c.problem) {
    // Stops the test here if there is no problem, as the lines below read through it.
    ASSERT_TRUE(problem.has_value());
    EXPECT_EQ(problem->kind, MessageFileProblem::Kind::bad_entry);
    EXPECT_EQ(problem->line, c.problem->line);
    EXPECT_NE(problem->what.find(c.problem->what_fragment), std::string::npos) << problem->what;
    EXPECT_EQ(as_tuples(entries), as_tuples({earlier}));
  } else {
    // The text after << is evaluated only when the expectation fails, so an absent problem is not
    // read.
    EXPECT_EQ(problem, std::nullopt) << "line " << problem->line << ": " << problem->what;
    std::vector<Entry> expected{{42, "earlier", 9}};
    expected.insert(expected.end(), c.entries.begin(), c.entries.end());
    EXPECT_EQ(as_tuples(entries), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, ReadEntries, ::testing::ValuesIn(file_cases()),
                         [](const ::testing::TestParamInfo<FileCase>& info) {
                           return info.param.name;
                         });

// A plain message may have 511 characters whatever the URL length says. With a URL, the expected
// values are 994 minus its length, held between 483 and 511: 484 leaves 510, 500 leaves 494, and
// from 511 on it stays at 483.
TEST(LongestSendableText, PlainLimitOrWhatTheUrlLeaves) {
  struct Case {
    bool url_message;
    std::size_t url_length;
    std::size_t expected;
  };
  const Case cases[] = {
      {false, 0, 511},  {false, 600, 511}, {true, 0, 511},   {true, 483, 511},    {true, 484, 510},
      {true, 500, 494}, {true, 511, 483},  {true, 600, 483}, {true, 100000, 483},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "url_message " << c.url_message << ", url length " << c.url_length);
    EXPECT_EQ(longest_sendable_text(c.url_message, c.url_length), c.expected);
  }
}

// Sends one of the standard streams to a temporary file while alive.
class StreamCapture {
 public:
  explicit StreamCapture(std::FILE* stream) : stream_(stream) {
    // Text still in the buffer belongs to the old target, so it is written out before the
    // descriptor is switched.
    std::fflush(stream_);
    file_ = std::tmpfile();
    saved_ = dup(fileno(stream_));
    // Switches only when both the file and the saved descriptor exist. Otherwise the stream is
    // left alone and ok() tells the test.
    if (file_ != nullptr && saved_ >= 0) dup2(fileno(file_), fileno(stream_));
  }
  ~StreamCapture() {
    // Gives the stream back even when a failed assertion leaves the test before finish(). After
    // finish() it does nothing.
    restore();
    if (file_ != nullptr) std::fclose(file_);
  }
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;

  bool ok() const { return file_ != nullptr && saved_ >= 0; }

  // Ends the capture and gives everything written meanwhile.
  std::string finish() {
    // Comes first because it flushes the stream's last output into the file that is read below.
    restore();
    std::string text;
    if (file_ == nullptr) return text;
    // The file shares its position with the redirected descriptor, so it stands at the end of what
    // was written.
    std::rewind(file_);
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text.append(buffer, n);
    return text;
  }

 private:
  void restore() {
    // A saved descriptor of -1 means there is nothing to put back, which makes a second call
    // harmless.
    if (saved_ < 0) return;
    // Must come before dup2, or the buffered text would go to the real stream instead of the file.
    std::fflush(stream_);
    dup2(saved_, fileno(stream_));
    close(saved_);
    saved_ = -1;
  }

  std::FILE* stream_;
  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

class ConsoleLines : public ::testing::Test {
 protected:
  // Writes to the real streams; StreamCapture swaps the descriptors beneath them, so the console
  // needs no change.
  Console console{stdout, stderr};
};

TEST_F(ConsoleLines, ArePrintedWholeWhateverTheirLength) {
  console.set_quiet(false);
  // The formatted line is "<a>|42|<b>"; 511 characters still fit the first
  // buffer, 512 and more do not.
  for (const std::size_t length :
       {std::size_t{10}, std::size_t{511}, std::size_t{512}, std::size_t{513}, std::size_t{3000}}) {
    SCOPED_TRACE(::testing::Message() << "line length " << length);
    // The middle part "|42|" takes 4 characters and b takes what is left, so odd lengths work too:
    // 511 gives 253 and 254.
    const std::string a((length - 4) / 2, 'a');
    const std::string b(length - 4 - a.size(), 'b');
    const std::string line = a + "|42|" + b;
    ASSERT_EQ(line.size(), length);

    StreamCapture out(stdout);
    ASSERT_TRUE(out.ok());
    const int printed = console.line("%s|%d|%s", a.c_str(), 42, b.c_str());
    // finish() runs before the comparison, so a failure message reaches the real output and not
    // the capture.
    EXPECT_EQ(out.finish(), line + "\n");
    EXPECT_EQ(printed, static_cast<int>(length));

    StreamCapture err(stderr);
    ASSERT_TRUE(err.ok());
    const int printed_error = console.error("%s|%d|%s", a.c_str(), 42, b.c_str());
    EXPECT_EQ(err.finish(), "dovetel: " + line + "\n");
    // The count covers the formatted text alone, without the "dovetel: " prefix or the line feed.
    EXPECT_EQ(printed_error, static_cast<int>(length));
  }
}

// A console without streams keeps what it is given, each stream apart,
// and nothing while quiet: what a test of a whole run reads.
TEST(KeptConsole, KeepsEachStreamWholeAndNothingWhileQuiet) {
  Console kept;
  const std::string long_text(3000, 'k');
  EXPECT_EQ(kept.line("%s", long_text.c_str()), 3000);
  EXPECT_EQ(kept.error("failed [%d]", 2), 10);
  // Lines given while quiet are dropped, not held back: the texts read below contain only what
  // came earlier.
  kept.set_quiet(true);
  EXPECT_EQ(kept.line("hidden"), 0);
  EXPECT_EQ(kept.error("hidden"), 0);
  EXPECT_EQ(kept.out_text(), long_text + "\n");
  EXPECT_EQ(kept.err_text(), "dovetel: failed [2]\n");
}

TEST_F(ConsoleLines, PrintNothingWhileQuiet) {
  console.set_quiet(true);
  const std::string long_text(3000, 'q');
  // One text fits the first buffer and the other does not, so quiet is checked for both lengths.
  for (const char* text : {"short", long_text.c_str()}) {
    StreamCapture out(stdout);
    StreamCapture err(stderr);
    ASSERT_TRUE(out.ok());
    ASSERT_TRUE(err.ok());
    EXPECT_EQ(console.line("%s", text), 0);
    EXPECT_EQ(console.error("%s", text), 0);
    EXPECT_EQ(out.finish(), "");
    EXPECT_EQ(err.finish(), "");
  }
}

}  // namespace
}  // namespace dovetel::front
