#include "message_file_writer.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace dovetel::front {

namespace {

// Writes all of text; false with errno set when a write fails.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The directory that holds path, for syncing a rename into it.
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::string format_entry(std::uint32_t uin, std::string_view text) {
  std::string entry = std::to_string(uin);
  entry += '\n';
  entry.reserve(entry.size() + text.size() + 1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      entry += '$';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      entry += '$';
    } else {
      entry += c;
    }
  }
  entry += '\n';
  return entry;
}

int write_entries_atomically(const std::string& path,
                             const std::vector<const MessageEntry*>& entries) {
  std::string text;
  for (const MessageEntry* e : entries) text += format_entry(static_cast<std::uint32_t>(e->uin), e->text);

  std::string temporary = path + ".XXXXXX";
  const int fd = mkstemp(temporary.data());  // mode 0600
  if (fd < 0) return errno;
  int error = 0;
  if (!write_all(fd, text) || fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && std::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return error;
  }
  // The rename itself reaches the disk with its directory.
  const int directory = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory >= 0) {
    fsync(directory);
    ::close(directory);
  }
  return 0;
}

int append_synced(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int error = 0;
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  struct stat before {};
  if (locked != 0 || ::fstat(fd, &before) != 0) {
    error = errno;
  } else if (!write_all(fd, text) || fdatasync(fd) != 0) {
    error = errno;
    // Back to the length it had, under the same lock, so that the next
    // append starts on a whole entry. The first fault is the one reported.
    if (::ftruncate(fd, before.st_size) == 0) fdatasync(fd);
  }
  // Closing also lets go of the lock. Once the data is synced, or rolled
  // back, a failing close changes nothing on disk.
  ::close(fd);
  return error;
}

}  // namespace dovetel::front
