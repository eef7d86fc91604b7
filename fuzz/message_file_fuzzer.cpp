// The message-file reader on any bytes, read through a memory stream as
// the program reads a file. Whatever it accepts must be entries the program
// can send: a UIN from 1 to 2147483647 and the line number of its message.
// Each entry's text then goes through the UTF-8 charset's check; a text it
// passes must convert whole, and its cuts must end on whole characters.
#include <cstdio>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "charset.hpp"
#include "console.hpp"
#include "dovetel/errors.hpp"
#include "message_file.hpp"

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
  return 0;
}
