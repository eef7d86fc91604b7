// The message source read as a stream: the same items however the bytes are
// cut into pieces, in both modes; each entry as soon as its last line ends;
// the bound on a line and the memory it keeps; and, for a good file, the
// same entries as the file reader gives.
#include "entry_stream.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "console.hpp"

namespace dovetel::front {
namespace {

using namespace std::string_literals;

// Spelled out: in the unity build another test's own BadEntry lives in this
// file's unnamed namespace.
using StreamRefusal = ::dovetel::front::BadEntry;

// The wording of the refusals, as the file reader gives it.
constexpr char kStreamNotUinWhy[] = "the UIN line does not hold a UIN from 1 to 2147483647";
constexpr char kStreamNoMessageWhy[] = "the UIN line has no message line after it";
constexpr char kStreamZeroByteWhy[] = "the line holds a zero byte";
constexpr char kStreamTooLongWhy[] = "the line is longer than 65536 bytes";

// Any number from 1 up would do; the constructor throws for a recipient below that.
constexpr std::int32_t kStreamRecipient = 42;

// An item as the tests compare it: an entry, or a refused line and why.
struct Got {
  // Decides how the other fields read. A refusal leaves uin at 0, which no entry can have.
  bool refused = false;
  std::int32_t uin = 0;
  std::string text;  // the entry's text, or why the line was refused
  // Counted from 1, with skipped blank lines included. An entry carries the number of its message
  // line, not of its UIN line; a refusal carries the number of the line at fault.
  long line = 0;
  bool operator==(const Got&) const = default;
};

// GoogleTest finds this by argument-dependent lookup when a comparison fails. The text is cut to
// 80 bytes because the line-bound cases would otherwise flood the log; for an entry the full size
// is still printed, so two long texts of different length can be told apart.
void PrintTo(const Got& got, std::ostream* os) {
  const std::string shown = got.text.size() > 80 ? got.text.substr(0, 80) + "..." : got.text;
  if (got.refused) {
    *os << "refused line " << got.line << ": " << ::testing::PrintToString(shown);
  } else {
    *os << "entry " << got.uin << " line " << got.line << ": " << ::testing::PrintToString(shown)
        << " (" << got.text.size() << " bytes)";
  }
}

Got message_at(std::int32_t uin, std::string text, long line) {
  return Got{false, uin, std::move(text), line};
}

Got refusal_at(long line, std::string why) { return Got{true, 0, std::move(why), line}; }

Got as_got(const StreamItem& item) {
  if (const auto* entry = std::get_if<MessageEntry>(&item)) {
    return message_at(entry->uin, entry->text, entry->line);
  }
  // std::get throws if the item holds neither an entry nor a refusal, so a new kind of item fails
  // the test instead of being misread.
  const auto& refused = std::get<StreamRefusal>(item);
  return refusal_at(refused.line, refused.what);
}

// The order matters: stream_case_name() uses the value as an index into its table of names.
enum class Cut { whole, byte_by_byte, random_pieces };

// The input cut into pieces as `cut` says; random pieces are 0 to 23 bytes
// long, from a fixed seed.
std::vector<std::string> pieces_of(const std::string& input, Cut cut) {
  std::vector<std::string> pieces;
  switch (cut) {
    case Cut::whole:
      // An empty input still makes one empty piece here, so feed() is also called with nothing;
      // the other two cuts make no piece of it at all.
      pieces.push_back(input);
      break;
    case Cut::byte_by_byte:
      for (const char c : input) pieces.emplace_back(1, c);
      break;
    case Cut::random_pieces: {
      // The standard fixes the output of mt19937 for a given seed, so a failing cut can be
      // repeated. The plain remainder below keeps that property, which a library distribution
      // would not promise across implementations.
      std::mt19937 random(20240611);
      for (std::size_t at = 0; at < input.size();) {
        // A length of 0 adds an empty piece and leaves the position where it was; the next draw
        // carries on from there.
        const std::size_t length = random() % 24;
        pieces.push_back(input.substr(at, length));
        // Advances by what was really taken, since substr() shortens the last piece when fewer
        // bytes are left than were drawn.
        at += pieces.back().size();
      }
      break;
    }
  }
  return pieces;
}

// Feeds the pieces, taking the items after each one, then finishes.
std::vector<Got> stream_items(const std::string& input, Cut cut, TextEncoding charset,
                              std::optional<std::int32_t> recipient) {
  EntryStream stream(charset, recipient);
  std::vector<Got> got;
  // Drains the stream until it has nothing ready, so items are collected in the order in which
  // they become complete.
  const auto take = [&] {
    while (auto item = stream.next()) got.push_back(as_got(*item));
  };
  for (const std::string& piece : pieces_of(input, cut)) {
    stream.feed(piece);
    take();
    // Even with every item taken the stream can't be done here, because more bytes may still
    // follow.
    EXPECT_FALSE(stream.done()) << "done before finish()";
  }
  stream.finish();
  // Needed a second time: finish() is what completes a last line without a line feed and what
  // refuses a UIN line left without its message.
  take();
  EXPECT_TRUE(stream.done());
  return got;
}

// An aggregate filled by position. The two fields with defaults come last so that most cases can
// leave them out; a case that sets only the charset has to spell out std::nullopt for the
// recipient.
struct StreamCase {
  std::string name;
  std::string input;
  std::vector<Got> items;
  // Without a value the input is read as pairs of a UIN line and a message line; with one, each
  // non-blank line is a message to that UIN.
  std::optional<std::int32_t> recipient = std::nullopt;
  TextEncoding charset = TextEncoding::koi8_r;
};

// The tests take their cases shared, not copied: GoogleTest makes every
// parameter of every suite in each process it starts, whichever test it
// runs, and under ctest each test is a process of its own. Copied, the
// line-bound cases, with lines of up to three times the bound, took most of
// front_tests' start (30 ms; 170 ms under AddressSanitizer).
using SharedStreamCase = std::shared_ptr<const StreamCase>;

// Takes the list by value and moves each case out of it, so the long inputs are never duplicated.
// The cases become const because all three cuts of a case share one object.
std::vector<SharedStreamCase> shared(std::vector<StreamCase> cases) {
  std::vector<SharedStreamCase> out;
  for (StreamCase& c : cases) out.push_back(std::make_shared<const StreamCase>(std::move(c)));
  return out;
}

// Prints the name alone; the default output for a smart pointer would be an address, and the input
// itself can be several times the line bound.
void PrintTo(const SharedStreamCase& c, std::ostream* os) { *os << c->name; }

// Inputs that hold a zero byte use the s suffix, which keeps the literal's full length; as a plain
// C string the input would end at that byte.
std::vector<StreamCase> two_line_cases() {
  return {
      {"TwoEntries",
       "123\nhello\n456\nworld\n",
       {message_at(123, "hello", 2), message_at(456, "world", 4)}},
      {"DollarIsALineBreak", "7\na$b$$\n", {message_at(7, "a\r\nb\r\n\r\n", 2)}},
      {"CrLfEndings", "7\r\nhi\r\n8\r\n\r\n", {message_at(7, "hi", 2), message_at(8, "", 4)}},
      {"ACarriageReturnNotBeforeALineFeedStays",
       "7\nhi\rthere\r\r\n",
       {message_at(7, "hi\rthere\r", 2)}},
      {"BlankLinesWhereAUinIsExpectedAreSkippedButCounted",
       "\n \t\r\n7\nhi\n\n\n8\nyo\n \n",
       {message_at(7, "hi", 4), message_at(8, "yo", 8)}},
      {"ABlankMessageLineIsAMessage",
       "7\n  \n8\nx\n",
       {message_at(7, "  ", 2), message_at(8, "x", 4)}},
      {"BlanksAroundTheUin", " \t42 \n m\n", {message_at(42, " m", 2)}},
      {"ABadUinLineTakesItsMessageLineWithIt",
       "1\na\nabc\n2\n3\nb\n",
       {message_at(1, "a", 2), refusal_at(3, kStreamNotUinWhy), message_at(3, "b", 6)}},
      {"UinsOutOfRange",
       "0\nzero\n2147483648\nbig\n-5\nneg\n2147483647\nmax\n",
       {refusal_at(1, kStreamNotUinWhy), refusal_at(3, kStreamNotUinWhy),
        refusal_at(5, kStreamNotUinWhy), message_at(2147483647, "max", 8)}},
      {"AZeroByteInAUinLine",
       "1\0\nm\n2\nb\n"s,
       {refusal_at(1, kStreamZeroByteWhy), message_at(2, "b", 4)}},
      {"AZeroByteInAMessageLine",
       "1\nm\0x\n2\nb\n"s,
       {refusal_at(2, kStreamZeroByteWhy), message_at(2, "b", 4)}},
      {"ALastLineWithoutLineFeed", "1\na\n2\nb", {message_at(1, "a", 2), message_at(2, "b", 4)}},
      {"ALastCarriageReturnWithoutLineFeedStays", "1\nab\r", {message_at(1, "ab\r", 2)}},
      {"AUinLineWithoutItsMessageLine",
       "1\na\n2\n",
       {message_at(1, "a", 2), refusal_at(3, kStreamNoMessageWhy)}},
      {"AUinLineWithoutLineFeedAtTheEnd", "\n5", {refusal_at(2, kStreamNoMessageWhy)}},
      {"ABadUinLineAtTheEndIsRefusedOnce",
       "1\na\nx",
       {message_at(1, "a", 2), refusal_at(3, kStreamNotUinWhy)}},
      {"Nothing", "", {}},
      {"OnlyLineFeeds", "\n\n\n", {}},
      {"Utf8CutAnywhere",
       "1\n\xd0\xbf\xd1\x80\xd0\xb8$\xd0\xbc\n",
       {message_at(1, "\xd0\xbf\xd1\x80\xd0\xb8\r\n\xd0\xbc", 2)},
       std::nullopt,
       TextEncoding::utf8},
      {"Utf8RefusesBytesThatAreNotUtf8",
       "1\nab\xff\n2\nok\n",
       {refusal_at(2, "column 3: byte 0xFF is not UTF-8"), message_at(2, "ok", 4)},
       std::nullopt,
       TextEncoding::utf8},
      // The column counts the "$"-made line break as one character.
      {"Utf8RefusesACharacterWithoutAWindows1251Form",
       "1\na$\xe4\xb8\xad\n",
       {refusal_at(2, "column 3: U+4E2D (\xe4\xb8\xad) has no Windows-1251 form")},
       std::nullopt,
       TextEncoding::utf8},
      {"Koi8RTakesAnyByte", "1\nab\xff\x80\n", {message_at(1, "ab\xff\x80", 2)}},
  };
}

std::vector<StreamCase> recipient_cases() {
  return {
      {"ToEveryNonBlankLineIsAMessage",
       "hello\n\n \t\nworld$x\r\n123\n",
       {message_at(kStreamRecipient, "hello", 1), message_at(kStreamRecipient, "world\r\nx", 4),
        message_at(kStreamRecipient, "123", 5)},
       kStreamRecipient},
      {"ToZeroByte",
       "a\0b\nc"s,
       {refusal_at(1, kStreamZeroByteWhy), message_at(kStreamRecipient, "c", 2)},
       kStreamRecipient},
      {"ToLastLineWithoutLineFeed",
       "a\n\nb",
       {message_at(kStreamRecipient, "a", 1), message_at(kStreamRecipient, "b", 3)},
       kStreamRecipient},
      {"ToUtf8Refusal",
       "ok\n\xc3\nfine\n",
       {message_at(kStreamRecipient, "ok", 1), refusal_at(2, "column 1: byte 0xC3 is not UTF-8"),
        message_at(kStreamRecipient, "fine", 3)},
       kStreamRecipient,
       TextEncoding::utf8},
  };
}

std::vector<StreamCase> bound_cases() {
  // The bound applies to the line without its ending. n bytes followed by CR LF pass, and n + 1
  // bytes are refused. Blank lines are exempt where a UIN is expected, so n + 10 spaces are
  // skipped, while "1" and n spaces are refused and take the next line along.
  constexpr std::size_t n = kMaxStreamLine;
  const std::string at_bound(n, 'a');
  const std::string over_bound(n + 1, 'a');
  return {
      {"MessageAtTheBound",
       "1\n" + at_bound + "\n2\nb\n",
       {message_at(1, at_bound, 2), message_at(2, "b", 4)}},
      {"MessageAtTheBoundWithCrLf", "1\r\n" + at_bound + "\r\n", {message_at(1, at_bound, 2)}},
      {"MessageAtTheBoundAtTheEnd", "1\n" + at_bound, {message_at(1, at_bound, 2)}},
      {"MessageOverTheBound",
       "1\n" + over_bound + "\n2\nb\n",
       {refusal_at(2, kStreamTooLongWhy), message_at(2, "b", 4)}},
      {"MessageFarOverTheBound",
       "1\n" + std::string(3 * n, 'a') + "\n2\nb\n",
       {refusal_at(2, kStreamTooLongWhy), message_at(2, "b", 4)}},
      {"MessageFarOverTheBoundAtTheEnd",
       "1\n" + std::string(2 * n, 'a'),
       {refusal_at(2, kStreamTooLongWhy)}},
      // At the end, with no line feed after it, the carriage return is part
      // of the line.
      {"MessageOverTheBoundByACarriageReturnAtTheEnd",
       "1\n" + at_bound + "\r",
       {refusal_at(2, kStreamTooLongWhy)}},
      {"UinLineAtTheBound", std::string(n - 1, ' ') + "7\nm\n", {message_at(7, "m", 2)}},
      {"UinLineOverTheBoundTakesItsMessageLineWithIt",
       "1" + std::string(n, ' ') + "\nskipped\n2\nb\n",
       {refusal_at(1, kStreamTooLongWhy), message_at(2, "b", 4)}},
      {"ALongBlankLineIsStillSkipped",
       std::string(n + 10, ' ') + "\n1\nm\n",
       {message_at(1, "m", 3)}},
      {"ToLineAtTheBound",
       at_bound + "\nb\n",
       {message_at(kStreamRecipient, at_bound, 1), message_at(kStreamRecipient, "b", 2)},
       kStreamRecipient},
      {"ToLineOverTheBound",
       over_bound + "\nb\n",
       {refusal_at(1, kStreamTooLongWhy), message_at(kStreamRecipient, "b", 2)},
       kStreamRecipient},
      {"ToLineFarOverTheBoundAtTheEnd",
       "a\n" + std::string(2 * n, 'b'),
       {message_at(kStreamRecipient, "a", 1), refusal_at(2, kStreamTooLongWhy)},
       kStreamRecipient},
  };
}

class EntryStreamCases : public ::testing::TestWithParam<std::tuple<SharedStreamCase, Cut>> {};

// The expected items don't depend on the cut, so a failure in only one of the three variants
// points at state carried wrongly from one feed() to the next.
TEST_P(EntryStreamCases, GiveTheSameItemsHoweverTheBytesAreCut) {
  const auto& [c, cut] = GetParam();
  EXPECT_EQ(stream_items(c->input, cut, c->charset, c->recipient), c->items);
}

// GoogleTest wants names that are unique within a suite and made of letters, digits and
// underscores, for example MessageAtTheBound_ByteByByte. The name of a new case has to keep to
// that.
std::string stream_case_name(
    const ::testing::TestParamInfo<std::tuple<SharedStreamCase, Cut>>& info) {
  static const char* const cut_names[] = {"Whole", "ByteByByte", "RandomPieces"};
  return std::get<0>(info.param)->name + "_" + cut_names[static_cast<int>(std::get<1>(info.param))];
}

// Combined with each list of cases below, so every case runs once per cut.
const auto kStreamCuts = ::testing::Values(Cut::whole, Cut::byte_by_byte, Cut::random_pieces);

// ValuesIn() copies the vector it is given, but that vector holds only pointers; the cases stay
// where shared() put them.
INSTANTIATE_TEST_SUITE_P(EntryStreamTwoLine, EntryStreamCases,
                         ::testing::Combine(::testing::ValuesIn(shared(two_line_cases())),
                                            kStreamCuts),
                         stream_case_name);
INSTANTIATE_TEST_SUITE_P(EntryStreamToARecipient, EntryStreamCases,
                         ::testing::Combine(::testing::ValuesIn(shared(recipient_cases())),
                                            kStreamCuts),
                         stream_case_name);
INSTANTIATE_TEST_SUITE_P(EntryStreamLineBound, EntryStreamCases,
                         ::testing::Combine(::testing::ValuesIn(shared(bound_cases())),
                                            kStreamCuts),
                         stream_case_name);

// Keeps "nothing ready yet" as an empty optional, so the tests can compare both outcomes with one
// EXPECT_EQ.
std::optional<Got> next_got(EntryStream& stream) {
  auto item = stream.next();
  if (!item) return std::nullopt;
  return as_got(*item);
}

TEST(EntryStream, GivesEachEntryAsSoonAsItsLastLineEnds) {
  EntryStream stream(TextEncoding::koi8_r, std::nullopt);
  stream.feed("1\nhel");
  EXPECT_EQ(next_got(stream), std::nullopt);
  // Ends the message of the first entry and starts the next UIN line in the same piece; only the
  // entry may come out.
  stream.feed("lo\n2");
  EXPECT_EQ(next_got(stream), message_at(1, "hello", 2));
  EXPECT_EQ(next_got(stream), std::nullopt);
  // A UIN line waits for its message line.
  stream.feed("\n");
  EXPECT_EQ(next_got(stream), std::nullopt);
  // A last line without its line feed waits for finish().
  stream.feed("wor");
  EXPECT_EQ(next_got(stream), std::nullopt);
  // No item is ready, yet the stream still holds "wor" and has not been finished.
  EXPECT_FALSE(stream.done());
  stream.finish();
  EXPECT_EQ(next_got(stream), message_at(2, "wor", 4));
  EXPECT_EQ(next_got(stream), std::nullopt);
  EXPECT_TRUE(stream.done());
}

TEST(EntryStream, RefusesABadUinLineAtOnceAndSkipsTheLineAfterIt) {
  EntryStream stream(TextEncoding::koi8_r, std::nullopt);
  stream.feed("x\n");
  EXPECT_EQ(next_got(stream), refusal_at(1, kStreamNotUinWhy));
  stream.feed("5\n");  // the refused line's message line, though it reads as a UIN
  stream.feed("6\n");
  // Had "5" been taken as a UIN, "6" would be its message and an entry would be waiting here.
  EXPECT_EQ(next_got(stream), std::nullopt);
  stream.feed("m\n");
  EXPECT_EQ(next_got(stream), message_at(6, "m", 4));
}

TEST(EntryStream, IsDoneOnlyWhenFinishedAndEveryItemTaken) {
  EntryStream empty(TextEncoding::koi8_r, std::nullopt);
  EXPECT_FALSE(empty.done());
  empty.finish();
  EXPECT_TRUE(empty.done());

  EntryStream stream(TextEncoding::koi8_r, kStreamRecipient);
  stream.feed("a\nb\n");
  EXPECT_FALSE(stream.done());
  stream.finish();
  // finish() alone is not enough: done() stays false until next() has handed out the last item.
  EXPECT_FALSE(stream.done()) << "two items are still waiting";
  EXPECT_EQ(next_got(stream), message_at(kStreamRecipient, "a", 1));
  EXPECT_FALSE(stream.done());
  EXPECT_EQ(next_got(stream), message_at(kStreamRecipient, "b", 2));
  EXPECT_TRUE(stream.done());
  stream.finish();  // a second finish() changes nothing
  EXPECT_TRUE(stream.done());
  EXPECT_EQ(next_got(stream), std::nullopt);
  // After finish() the input is closed for good, and feeding it again is a programming error, not
  // a refused line.
  EXPECT_THROW(stream.feed("c\n"), std::logic_error);
}

TEST(EntryStream, RefusesARecipientThatIsNoUin) {
  // The constructor itself checks the recipient, so a bad one is reported before any input is
  // read. The accepted range is that of a UIN line, with both ends tried below.
  EXPECT_THROW(EntryStream(TextEncoding::koi8_r, 0), std::invalid_argument);
  EXPECT_THROW(EntryStream(TextEncoding::koi8_r, -1), std::invalid_argument);
  EXPECT_NO_THROW(EntryStream(TextEncoding::koi8_r, 1));
  EXPECT_NO_THROW(EntryStream(TextEncoding::koi8_r, std::numeric_limits<std::int32_t>::max()));
}

// A line of several megabytes, in small pieces and in one, keeps no more
// than the bound in memory, and the entries after it still come.
TEST(EntryStream, KeepsNoMoreOfALongLineThanTheBound) {
  // One byte more than the longest line: after a full line a carriage return may be half of its
  // ending or a byte too many, and only what follows tells which.
  constexpr std::size_t kBufferBound = kMaxStreamLine + 1;
  // The small size makes the buffer grow over many calls; the large one brings the whole line in a
  // single call, so the loop below runs once.
  for (const std::size_t piece_size : {std::size_t{4096}, 8 * kMaxStreamLine}) {
    SCOPED_TRACE(piece_size);
    EntryStream stream(TextEncoding::koi8_r, std::nullopt);
    stream.feed("1\n");
    const std::string piece(piece_size, 'a');
    for (std::size_t fed = 0; fed < 8 * kMaxStreamLine; fed += piece_size) {
      stream.feed(piece);
      // Measures the capacity, not the length, because a string that grows by doubling can hold
      // far more memory than its contents need.
      ASSERT_LE(stream.line_buffer_capacity(), kBufferBound);
    }
    // The refusal comes when the line ends, not when it passes the bound.
    EXPECT_EQ(next_got(stream), std::nullopt);
    stream.feed("\n2\nb\n");
    EXPECT_EQ(next_got(stream), refusal_at(2, kStreamTooLongWhy));
    EXPECT_EQ(next_got(stream), message_at(2, "b", 4));
    // Going back to short lines must not have enlarged the buffer either.
    EXPECT_LE(stream.line_buffer_capacity(), kBufferBound);
  }
}

// For a good message file, the stream gives what the file reader gives.
class EntryStreamAndFileReader : public ::testing::TestWithParam<std::string> {};

// Takes a copy because fmemopen() wants a writable buffer, and that buffer has to outlive the
// stream opened on it. The input must not be empty, as not every C library opens a buffer of size
// zero.
std::vector<Got> file_reader_items(std::string bytes) {
  std::FILE* in = fmemopen(bytes.data(), bytes.size(), "r");
  if (in == nullptr) {
    ADD_FAILURE() << "fmemopen";
    return {};
  }
  std::vector<MessageEntry> entries;
  Console console;
  console.set_quiet(true);
  const auto problem = read_entries(in, entries, console);
  std::fclose(in);
  // The streamed message is evaluated only when the check fails, so problem is dereferenced only
  // when it holds a value.
  EXPECT_FALSE(problem.has_value()) << "the file reader refused " << problem->what;
  std::vector<Got> got;
  for (const auto& entry : entries) got.push_back(message_at(entry.uin, entry.text, entry.line));
  return got;
}

TEST_P(EntryStreamAndFileReader, GiveTheSameEntries) {
  const std::vector<Got> from_file = file_reader_items(GetParam());
  // Without this, a file reader that failed and a stream that gave nothing would compare as equal.
  EXPECT_FALSE(from_file.empty());
  for (const Cut cut : {Cut::whole, Cut::byte_by_byte}) {
    EXPECT_EQ(stream_items(GetParam(), cut, TextEncoding::koi8_r, std::nullopt), from_file);
  }
}

// Each input has to be one that the file reader accepts in full, since file_reader_items() fails
// the test on any refusal. Among them are an empty message followed by blank lines, a last
// carriage return without a line feed, the largest UIN and bytes that aren't UTF-8.
INSTANTIATE_TEST_SUITE_P(EntryStreamGoodFiles, EntryStreamAndFileReader,
                         ::testing::Values("123\nhello\n456\nworld\n", "1\r\na$b\r\n2\r\n\r\n",
                                           "1\nx\n2\ny", "1\n\n\n \n", "7\nhi\rthere\r",
                                           " 42\t\n\xff\xfe bytes\n", "2147483647\n$$\n1\n \t \n"));

}  // namespace
}  // namespace dovetel::front
