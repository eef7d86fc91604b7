/*
 * Reads a token from the first line of a file and gives either a copy of it or a sentence saying
 * why it is refused. The file is opened once, and its kind, owner and mode are checked on that
 * descriptor before a byte is read. A bounded read, the cut at the line end and the checks of
 * length and characters follow.
 */
#include "token_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sodium.h>

namespace dovetel::daemon {
namespace {

std::string system_error(const std::string& what, int error) {
  return what + " [" + std::to_string(error) + ":" + std::strerror(error) + "]";
}

// Wipes the bytes read once they are no longer needed.
struct Wiped {
  std::string bytes;
  ~Wiped() { sodium_memzero(bytes.data(), bytes.size()); }
};

}  // namespace

std::variant<std::string, TokenRefused> read_token_file(const std::string& path) {
  // Non-blocking, so that a FIFO in its place is refused, not waited on.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return TokenRefused{system_error("Cannot open the token file " + path, errno)};
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    const int error = errno;
    close(fd);
    return TokenRefused{system_error("Cannot look at the token file " + path, error)};
  }
  if (!S_ISREG(info.st_mode)) {
    close(fd);
    return TokenRefused{"The token file " + path + " is not a regular file"};
  }
  if (info.st_uid != getuid()) {
    close(fd);
    return TokenRefused{"The token file " + path + " is not yours"};
  }
  // 077 picks the bits of group and others: 0640 leaves 040 and is refused, 0600 leaves 0.
  if ((info.st_mode & 077) != 0) {
    close(fd);
    return TokenRefused{"The token file " + path +
                        " may be read by others: it must have the access rights 600 or 400"};
  }
  // Enough to see whether the first line fits: the bound, a carriage
  // return and the line feed.
  Wiped read_bytes;
  // Sized once, before any of the token is in it: growing later could leave an unwiped copy in
  // freed memory.
  read_bytes.bytes.resize(kMaxTokenSize + 2);
  std::size_t got = 0;
  while (got < read_bytes.bytes.size()) {
    const ssize_t n = read(fd, read_bytes.bytes.data() + got, read_bytes.bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      close(fd);
      return TokenRefused{system_error("Cannot read the token file " + path, error)};
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (std::memchr(read_bytes.bytes.data(), '\n', got) != nullptr) break;
  }
  close(fd);
  std::string_view line(read_bytes.bytes.data(), got);
  const std::size_t end = line.find('\n');
  const bool ended = end != std::string_view::npos;
  line = line.substr(0, end);
  // A carriage return belongs to the ending only before a line feed; a lone one at the end of the
  // file stays and is refused below.
  if (ended && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > kMaxTokenSize) {
    return TokenRefused{"The token in " + path + " is longer than " +
                        std::to_string(kMaxTokenSize) + " bytes"};
  }
  if (line.size() < kMinTokenSize) {
    return TokenRefused{"The token in " + path + " is shorter than " +
                        std::to_string(kMinTokenSize) + " characters"};
  }
  // Where char is signed, bytes from 0x80 are negative and fail the first test; where it is
  // unsigned they fail the second.
  if (!std::all_of(line.begin(), line.end(), [](char c) { return c > ' ' && c < 0x7f; })) {
    return TokenRefused{"The token in " + path +
                        " holds a character other than printable ASCII without spaces"};
  }
  // Copied out because line points into read_bytes, which is wiped on return.
  return std::string(line);
}

}  // namespace dovetel::daemon
