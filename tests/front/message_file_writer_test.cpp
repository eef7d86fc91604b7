// Writing the message-file format: entries read back as they were written,
// the unconfirmed file replaced whole or not at all, the inbox appended.
#include "message_file_writer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "console.hpp"

namespace dovetel::front {
namespace {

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
  void SetUp() override {
    char pattern[] = "/tmp/dovetel-writer-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    saved_quiet_ = console_quiet();
    set_console_quiet(true);
  }
  void TearDown() override {
    set_console_quiet(saved_quiet_);
    std::filesystem::remove_all(dir);
  }
  // What the message-file reader makes of the file.
  std::vector<MessageEntry> read_back(const std::string& path) {
    std::vector<MessageEntry> entries;
    std::FILE* in = std::fopen(path.c_str(), "r");
    EXPECT_NE(in, nullptr);
    if (in == nullptr) return entries;
    EXPECT_EQ(read_entries(in, entries), std::nullopt);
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

  std::string dir;

 private:
  bool saved_quiet_ = false;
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
  EXPECT_EQ(append_synced(dir + "/missing/inbox", "x"), ENOENT);
}

}  // namespace
}  // namespace dovetel::front
