// Writing the message-file format: entries read back as they were written,
// the unconfirmed file replaced whole or not at all, the inbox appended
// whole or not at all.
#include "message_file_writer.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "console.hpp"
#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"

namespace dovetel::front {
namespace {

using test::SmallDisk;
using test::TempDir;

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

unsigned mode_of(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

class WriterTest : public ::testing::Test {
 protected:
  // What the message-file reader makes of the file.
  std::vector<MessageEntry> read_back(const std::string& path) {
    std::vector<MessageEntry> entries;
    std::FILE* in = std::fopen(path.c_str(), "r");
    EXPECT_NE(in, nullptr);
    if (in == nullptr) return entries;
    EXPECT_EQ(read_entries(in, entries, console), std::nullopt);
    std::fclose(in);
    return entries;
  }
  // The names in the directory, sorted: no temporary file left over.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  const TempDir temp_dir{"dovetel-writer"};
  const std::string dir = temp_dir.path();

 private:
  Console console;  // keeps the reader's lines out of the test output
};

TEST(FormatEntry, WritesEveryLineBreakAsADollar) {
  struct Case {
    const char* text;
    const char* line;
  };
  const Case cases[] = {
      {"plain", "plain"},       {"a\r\nb", "a$b"},      {"a\nb", "a$b"},
      {"a\rb", "a$b"},          {"a\r\n\r\nb", "a$$b"}, {"end\r\n", "end$"},
      {"\r\n", "$"},            {"", ""},               {"a\n\rb", "a$$b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(format_entry(4711, c.text), std::string("4711\n") + c.line + "\n");
  }
}

TEST_F(WriterTest, EntriesReadBackAsTheyWere) {
  // Texts as the reader makes them: "$" became CR LF.
  const std::vector<MessageEntry> entries = {
      {1001, "hello\r\nworld", 2}, {1002, "", 4}, {2147483647, "\r\n\r\n x \r\n", 6}};
  std::vector<const MessageEntry*> pointers;
  for (const auto& e : entries) pointers.push_back(&e);
  const std::string path = dir + "/unconfirmed";
  ASSERT_EQ(write_entries_atomically(path, pointers), 0);
  const auto back = read_back(path);
  ASSERT_EQ(back.size(), entries.size());
  for (std::size_t i = 0; i < back.size(); ++i) {
    EXPECT_EQ(back[i].uin, entries[i].uin);
    EXPECT_EQ(back[i].text, entries[i].text);
  }
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(files(), std::vector<std::string>{"unconfirmed"});
}

TEST_F(WriterTest, AnExistingFileIsReplacedWholeWithItsModeMadePrivate) {
  const std::string path = dir + "/unconfirmed";
  {
    std::ofstream(path) << "9999\nan older and much longer entry than the new one\n";
  }
  chmod(path.c_str(), 0644);
  const MessageEntry one{1001, "new", 2};
  ASSERT_EQ(write_entries_atomically(path, {&one}), 0);
  EXPECT_EQ(contents(path), "1001\nnew\n");
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST_F(WriterTest, AFailedWriteLeavesNothingBehindAndSaysWhy) {
  const MessageEntry one{1001, "new", 2};
  // No such directory: the temporary file cannot be made.
  EXPECT_EQ(write_entries_atomically(dir + "/missing/unconfirmed", {&one}), ENOENT);
  // A directory in the way: the rename fails, the temporary file goes.
  ASSERT_EQ(mkdir((dir + "/taken").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir + "/taken/inside").c_str(), 0700), 0);
  EXPECT_NE(write_entries_atomically(dir + "/taken", {&one}), 0);
  EXPECT_EQ(files(), std::vector<std::string>{"taken"});
}

TEST_F(WriterTest, TheInboxIsAppendedAndPrivate) {
  const std::string path = dir + "/inbox";
  ASSERT_EQ(append_synced(path, format_entry(1001, "first\r\nline")), 0);
  ASSERT_EQ(append_synced(path, format_entry(1002, "second")), 0);
  EXPECT_EQ(contents(path), "1001\nfirst$line\n1002\nsecond\n");
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST_F(WriterTest, AnInboxThatCannotBeOpenedIsNotCreated) {
  ASSERT_EQ(mkdir((dir + "/taken").c_str(), 0700), 0);
  struct Case {
    const char* name;
    int error;
  };
  const Case cases[] = {
      {"missing/inbox", ENOENT},  // no such directory
      {"taken", EISDIR},          // a directory in the way
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(append_synced(dir + "/" + c.name, format_entry(1001, "x")), c.error);
    EXPECT_EQ(files(), std::vector<std::string>{"taken"});
    EXPECT_TRUE(std::filesystem::is_empty(dir + "/taken"));
  }
}

// SIGXFSZ ignored while it lives, as the program ignores it, so that a write
// past the file size limit fails with EFBIG instead of ending the process.
class IgnoredFileSizeSignal {
 public:
  IgnoredFileSizeSignal() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, &saved_);
  }
  ~IgnoredFileSizeSignal() { sigaction(SIGXFSZ, &saved_, nullptr); }
  IgnoredFileSizeSignal(const IgnoredFileSizeSignal&) = delete;
  IgnoredFileSizeSignal& operator=(const IgnoredFileSizeSignal&) = delete;

 private:
  struct sigaction saved_ {};
};

// The process's file size limit lowered while it lives; the old one back
// afterwards. Only the soft limit moves, which needs no privilege.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ok_ = getrlimit(RLIMIT_FSIZE, &saved_) == 0;
    if (!ok_) return;
    struct rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    ok_ = setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  ~FileSizeLimit() {
    if (ok_) setrlimit(RLIMIT_FSIZE, &saved_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  struct rlimit saved_ {};
  bool ok_ = false;
};

TEST_F(WriterTest, AnAppendPastTheFileSizeLimitIsRolledBack) {
  const IgnoredFileSizeSignal ignored;
  const std::string first = format_entry(1001, "first");
  const std::string failing = format_entry(1002, std::string(200, 'y'));
  const std::string third = format_entry(1003, "third");
  // How much of the failing entry fits below the limit: none of it, or a
  // part, which must not stay behind.
  for (const std::size_t room : {std::size_t{0}, std::size_t{1}, std::size_t{7}, failing.size() - 1}) {
    SCOPED_TRACE(room);
    const std::string path = dir + "/inbox";
    std::filesystem::remove(path);
    ASSERT_EQ(append_synced(path, first), 0);
    int error = 0;
    {
      const FileSizeLimit limit(first.size() + room);
      ASSERT_TRUE(limit.ok()) << std::strerror(errno);
      error = append_synced(path, failing);
    }
    EXPECT_EQ(error, EFBIG);
    EXPECT_EQ(contents(path), first);
    ASSERT_EQ(append_synced(path, third), 0);
    EXPECT_EQ(contents(path), first + third);
    const auto back = read_back(path);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].uin, 1001);
    EXPECT_EQ(back[1].uin, 1003);
  }
}

// A small file system of its own, mounted for the test and gone after it.
class SmallDiskTest : public WriterTest {
 protected:
  void SetUp() override {
    WriterTest::SetUp();
    small = std::make_unique<SmallDisk>(dir + "/disk", 64 * 1024);
    if (!small->mounted()) GTEST_SKIP() << small->why();
    disk = small->path();
  }
  void TearDown() override { small.reset(); }

  std::unique_ptr<SmallDisk> small;
  std::string disk;
};

TEST_F(SmallDiskTest, AnAppendThatFillsTheDiskIsRolledBack) {
  const std::string path = disk + "/inbox";
  const std::string first = format_entry(1001, "first");
  const std::string third = format_entry(1003, "third");
  ASSERT_EQ(append_synced(path, first), 0);
  // Larger than the whole file system: a part goes in before it is full.
  EXPECT_EQ(append_synced(path, format_entry(1002, std::string(128 * 1024, 'y'))), ENOSPC);
  EXPECT_EQ(contents(path), first);
  // The space the cut entry took is free again.
  ASSERT_EQ(append_synced(path, third), 0);
  EXPECT_EQ(contents(path), first + third);
}

}  // namespace
}  // namespace dovetel::front
