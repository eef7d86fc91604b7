// The message-file reader on any bytes, read through a memory stream as
// the program reads a file. Whatever it accepts must be entries the program
// can send: a UIN from 1 to 2147483647 and the line number of its message.
// Each entry's text then goes through the UTF-8 charset's check; a text it
// passes must convert whole, and its cuts must end on whole characters.
//
// The same bytes then go through the streamed reader (EntryStream, for
// --follow) three times: in the UTF-8 charset, in pieces whose sizes are
// the input's own bytes; in KOI8-R, which takes any byte, cut in three at
// places the input's first and last bytes choose; and, cut alike, to a
// recipient in UTF-8. Its items must be in line order, its entries
// sendable in the charset used, the UTF-8 run must be the KOI8-R run with
// the charset's refusals in place of the entries it cannot send, and for a
// file the whole-file reader accepts (with no line past the stream's
// bound) the KOI8-R run must give exactly its entries.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_input.hpp"
#include "charset.hpp"
#include "console.hpp"
#include "dovetel/errors.hpp"
#include "entry_stream.hpp"
#include "message_file.hpp"

namespace {

using dovetel::front::EntryStream;
using dovetel::front::MessageEntry;
using dovetel::front::StreamItem;
using dovetel::fuzz::fail;

constexpr std::int32_t kFuzzRecipient = 2147483647;

const MessageEntry* entry_of(const StreamItem& item) { return std::get_if<MessageEntry>(&item); }
const dovetel::front::BadEntry* refusal_of(const StreamItem& item) {
  return std::get_if<dovetel::front::BadEntry>(&item);
}
long line_of(const StreamItem& item) {
  return entry_of(item) ? entry_of(item)->line : refusal_of(item)->line;
}

// Feeds the input in the given pieces (their sizes; the last one takes
// what is left), taking the items as they come, then finishes.
std::vector<StreamItem> streamed(std::string_view input, const std::vector<std::size_t>& sizes,
                                 dovetel::TextEncoding charset,
                                 std::optional<std::int32_t> recipient) {
  EntryStream stream(charset, recipient);
  std::vector<StreamItem> items;
  const auto take = [&] {
    while (auto item = stream.next()) items.push_back(std::move(*item));
  };
  for (const std::size_t size : sizes) {
    const std::size_t length = std::min(size, input.size());
    stream.feed(input.substr(0, length));
    input.remove_prefix(length);
    take();
    if (stream.done()) fail("the stream is done before finish()");
  }
  stream.feed(input);
  take();
  stream.finish();
  take();
  if (!stream.done()) fail("the stream is not done after finish() and every item taken");
  if (stream.line_buffer_capacity() > dovetel::front::kMaxStreamLine + 1) {
    fail("the stream keeps more of a line than its bound");
  }
  return items;
}

void check_items(const std::vector<StreamItem>& items, dovetel::TextEncoding charset,
                 std::optional<std::int32_t> recipient, long lines, std::size_t size) {
  long previous_line = 0;
  for (const StreamItem& item : items) {
    const long line = line_of(item);
    if (line <= previous_line || line > lines) fail("a streamed item out of line order");
    previous_line = line;
    if (const auto* refused = refusal_of(item)) {
      if (refused->what.empty()) fail("a streamed refusal that does not say why");
      continue;
    }
    const MessageEntry& entry = *entry_of(item);
    if (entry.uin < 1) fail("a streamed entry without a valid UIN");
    if (recipient && entry.uin != *recipient) fail("a streamed entry not to the recipient");
    if (entry.text.size() > 2 * size) fail("a streamed message longer than the input allows");
    if (std::memchr(entry.text.data(), '\0', entry.text.size()) != nullptr) {
      fail("a streamed message with a zero byte");
    }
    if (dovetel::front::unsendable(charset, entry.text)) {
      fail("a streamed message the charset cannot send");
    }
  }
}

bool same_entry(const MessageEntry& a, const MessageEntry& b) {
  return a.uin == b.uin && a.text == b.text && a.line == b.line;
}

void check_streamed(const std::uint8_t* data, std::size_t size,
                    const std::vector<MessageEntry>& file_entries, bool file_accepted) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const long lines = static_cast<long>(std::count(input.begin(), input.end(), '\n')) +
                     (size > 0 && input.back() != '\n' ? 1 : 0);

  // Pieces of 1 to 32 bytes, each as long as its first byte says.
  std::vector<std::size_t> own_sizes;
  for (std::size_t at = 0; at < size;) {
    own_sizes.push_back(1 + data[at] % 32);
    at += own_sizes.back();
  }
  const auto utf8 = streamed(input, own_sizes, dovetel::TextEncoding::utf8, std::nullopt);
  check_items(utf8, dovetel::TextEncoding::utf8, std::nullopt, lines, size);

  std::vector<std::size_t> two_cuts;
  if (size > 0) {
    std::size_t first = data[0] * size / 256;
    std::size_t second = data[size - 1] * size / 256;
    if (first > second) std::swap(first, second);
    two_cuts = {first, second - first};
  }
  const auto koi8 = streamed(input, two_cuts, dovetel::TextEncoding::koi8_r, std::nullopt);
  check_items(koi8, dovetel::TextEncoding::koi8_r, std::nullopt, lines, size);

  // The charset decides only whether an entry is sent or refused.
  if (utf8.size() != koi8.size()) fail("the charset changed the streamed items' number");
  for (std::size_t i = 0; i < koi8.size(); ++i) {
    if (const auto* refused = refusal_of(koi8[i])) {
      const auto* other = refusal_of(utf8[i]);
      if (other == nullptr || other->line != refused->line || other->what != refused->what) {
        fail("a streamed refusal that depends on the charset or the pieces");
      }
      continue;
    }
    const MessageEntry& entry = *entry_of(koi8[i]);
    if (const auto* other = entry_of(utf8[i])) {
      if (!same_entry(*other, entry)) {
        fail("a streamed entry that depends on the charset or the pieces");
      }
      continue;
    }
    const auto why = dovetel::front::unsendable(dovetel::TextEncoding::utf8, entry.text);
    const auto* refused = refusal_of(utf8[i]);
    if (!why || refused->line != entry.line || refused->what != *why) {
      fail("a streamed refusal in UTF-8 that is not the charset's");
    }
  }

  // What the whole-file reader accepts, the stream gives alike.
  if (file_accepted && size <= dovetel::front::kMaxStreamLine) {
    if (koi8.size() != file_entries.size()) fail("the stream and the file reader disagree");
    for (std::size_t i = 0; i < koi8.size(); ++i) {
      const MessageEntry* entry = entry_of(koi8[i]);
      if (entry == nullptr || !same_entry(*entry, file_entries[i])) {
        fail("the stream and the file reader disagree");
      }
    }
  }

  const auto to_one = streamed(input, two_cuts, dovetel::TextEncoding::utf8, kFuzzRecipient);
  check_items(to_one, dovetel::TextEncoding::utf8, kFuzzRecipient, lines, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // fmemopen refuses an empty buffer; an empty file is a stream at its end.
  static char empty = 0;
  std::FILE* in = size > 0 ? fmemopen(const_cast<std::uint8_t*>(data), size, "r")
                           : fmemopen(&empty, 1, "r");
  if (in == nullptr) dovetel::fuzz::fail("fmemopen");
  if (size == 0) std::fgetc(in);
  std::vector<dovetel::front::MessageEntry> entries;
  // A quiet console: the lines the reader prints for each entry go nowhere.
  dovetel::front::Console console;
  console.set_quiet(true);
  const auto problem = dovetel::front::read_entries(in, entries, console);
  std::fclose(in);
  if (problem && !entries.empty()) dovetel::fuzz::fail("a refused file still added entries");
  long previous_line = 0;
  for (const auto& entry : entries) {
    if (entry.uin < 1) dovetel::fuzz::fail("an entry without a valid UIN");
    if (entry.line <= previous_line) dovetel::fuzz::fail("entries out of file order");
    // Each "$" becomes CR LF: at most twice the file.
    if (entry.text.size() > 2 * size) dovetel::fuzz::fail("a message longer than the file allows");
    previous_line = entry.line;

    const auto why = dovetel::front::unsendable(dovetel::TextEncoding::utf8, entry.text);
    std::vector<char> wire(entry.text.size() + 1);
    const dovetel::WireText converted =
        dovetel::encode_text(dovetel::TextEncoding::utf8, entry.text, wire.data(), wire.size());
    if (why.has_value() == static_cast<bool>(converted)) {
      dovetel::fuzz::fail("the charset check and the conversion disagree");
    }
    if (why) continue;
    const std::size_t length = dovetel::front::wire_length(dovetel::TextEncoding::utf8, entry.text);
    if (length != converted.length) dovetel::fuzz::fail("a wire length that is not the wire's");
    const std::string_view cut =
        dovetel::front::wire_prefix(dovetel::TextEncoding::utf8, entry.text, length / 2);
    if (dovetel::front::unsendable(dovetel::TextEncoding::utf8, cut)) {
      dovetel::fuzz::fail("a cut inside a character");
    }
    if (dovetel::front::wire_length(dovetel::TextEncoding::utf8, cut) != length / 2) {
      dovetel::fuzz::fail("a cut of the wrong length");
    }
  }
  check_streamed(data, size, entries, !problem);
  return 0;
}
