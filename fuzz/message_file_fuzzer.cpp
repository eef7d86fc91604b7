// The message-file reader on any bytes, read through a memory stream as
// the program reads a file. Whatever it accepts must be entries the program
// can send: a UIN from 1 to 2147483647 and the line number of its message.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "fuzz_input.hpp"
#include "message_file.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The reader reports each entry on standard output.
  const int null = open("/dev/null", O_WRONLY);
  if (null >= 0) dup2(null, STDOUT_FILENO);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // fmemopen refuses an empty buffer; an empty file is a stream at its end.
  static char empty = 0;
  std::FILE* in = size > 0 ? fmemopen(const_cast<std::uint8_t*>(data), size, "r")
                           : fmemopen(&empty, 1, "r");
  if (in == nullptr) dovetel::fuzz::fail("fmemopen");
  if (size == 0) std::fgetc(in);
  std::vector<dovetel::front::MessageEntry> entries;
  const auto problem = dovetel::front::read_entries(in, entries);
  std::fclose(in);
  if (problem && !entries.empty()) dovetel::fuzz::fail("a refused file still added entries");
  long previous_line = 0;
  for (const auto& entry : entries) {
    if (entry.uin < 1) dovetel::fuzz::fail("an entry without a valid UIN");
    if (entry.line <= previous_line) dovetel::fuzz::fail("entries out of file order");
    // Each "$" becomes CR LF: at most twice the file.
    if (entry.text.size() > 2 * size) dovetel::fuzz::fail("a message longer than the file allows");
    previous_line = entry.line;
  }
  return 0;
}
