// doveteld's accounts: read from files in the program's configuration
// format, each private to the user, every one complete and none twice.
#include "accounts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace dovetel::daemon {
namespace {

class AccountsTest : public ::testing::Test {
 protected:
  // A file in the directory with `text`, private unless `mode` says.
  std::string file(const std::string& name, const std::string& text, mode_t mode = 0600) {
    // The temporary stream closes at the end of its statement, so the text is on disk before the
    // mode is set. The chmod gives the exact rights whatever the umask, and also resets them when
    // a name is used again.
    const std::string path = dir.file(name);
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
    return path;
  }
  // A complete account by itself; tests append further setting lines to it, which works because
  // the text ends in a line feed.
  static std::string account_text(int uin) {
    return "uid=" + std::to_string(uin) + "\npassword=pw" + std::to_string(uin) +
           "\nicqhost=127.0.0.1\nicqport=4000\n";
  }

  test::TempDir dir{"doveteld-accounts"};
  front::Console console;  // keeps what it is given
};

TEST_F(AccountsTest, EachFileIsOneAccountNamedByItsUin) {
  const std::string a = file("a.rc", account_text(1001) + "inbox=/tmp/inbox-a\n");
  const std::string pw = file("pw", "secret\n");
  // This account differs from the first on purpose: its password comes from a file, its server is
  // an IPv6 address, and it names neither port nor inbox. The JSON below must then show the
  // address in brackets, port 4000 and a null inbox.
  const std::string b = file("b.rc", "uid=1002\npassword_file=" + pw + "\nicqhost=::1\n");
  const LoadedAccounts loaded = load_accounts({a, b}, console);

  ASSERT_FALSE(loaded.refused) << *loaded.refused;
  ASSERT_EQ(loaded.accounts.size(), 2u);
  EXPECT_EQ(loaded.accounts[0].name, "1001");
  EXPECT_EQ(loaded.accounts[1].name, "1002");
  // The line feed that ends the password file must not become part of the password.
  EXPECT_STREQ(loaded.accounts[1].settings.password.data(), "secret");
  // Without a name the first account in file order is the one found; an unknown name gives a null
  // pointer.
  EXPECT_EQ(find_account(loaded.accounts, std::nullopt), &loaded.accounts[0]);
  EXPECT_EQ(find_account(loaded.accounts, std::string("1002")), &loaded.accounts[1]);
  EXPECT_EQ(find_account(loaded.accounts, std::string("1003")), nullptr);
  EXPECT_EQ(accounts_json(loaded.accounts),
            nlohmann::json::parse(R"([
              {"account":"1001","uin":1001,"server":"127.0.0.1:4000","inbox":"/tmp/inbox-a"},
              {"account":"1002","uin":1002,"server":"[::1]:4000","inbox":null}])"));
  // Neither password is anywhere in what the daemon shows.
  EXPECT_EQ(accounts_json(loaded.accounts).dump().find("pw1001"), std::string::npos);
  EXPECT_EQ(console.out_text() + console.err_text(), "");
}

// Each case pairs a good file with a bad one. The good one comes first, so an empty account list
// shows that accounts already read are dropped on a refusal.
TEST_F(AccountsTest, AnIncompleteOrUnsafeAccountRefusesTheWholeSet) {
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
    std::string reason;  // a part of it
  };
  const std::vector<Case> cases = {
      {"no UIN", "password=x\nicqhost=h\n", 0600, "no UIN (uid=)"},
      {"no password", "uid=5\nicqhost=h\n", 0600, "no password"},
      {"no server", "uid=5\npassword=x\n", 0600, "no server (icqhost=)"},
      {"readable by others", account_text(5), 0644, "must have the access rights 700"},
      {"a refused setting", account_text(5) + "icqport=0\n", 0600, "Invalid number for icqport: 0"},
      {"a missing password file", "uid=5\npassword_file=/nonexistent/pw\nicqhost=h\n", 0600,
       "Cannot open password file /nonexistent/pw"},
  };
  const std::string good = file("good.rc", account_text(1001));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A build with a default server gives every account one.
    if (c.reason == "no server (icqhost=)" && !front::SenderSettings{}.server_host.empty()) continue;
    // The same path is rewritten for each case, with its mode set afresh, so the 0644 of one case
    // does not carry over to the next.
    const std::string bad = file("bad.rc", c.text, c.mode);
    const LoadedAccounts loaded = load_accounts({good, bad}, console);
    ASSERT_TRUE(loaded.refused);
    EXPECT_NE(loaded.refused->find(c.reason), std::string::npos) << *loaded.refused;
    EXPECT_TRUE(loaded.accounts.empty());
  }
}

TEST_F(AccountsTest, TheSameUinTwiceAndTooManyFilesAreRefused) {
  const std::string a = file("a.rc", account_text(1001));
  // The two paths differ while the UIN is the same, so the duplicate has to be found by UIN and
  // not by file name.
  const std::string again = file("again.rc", account_text(1001));
  LoadedAccounts loaded = load_accounts({a, again}, console);
  ASSERT_TRUE(loaded.refused);
  EXPECT_NE(loaded.refused->find("the account 1001 is named twice"), std::string::npos);

  // One file named 65 times breaks both rules; the expected message shows that the count is
  // checked before duplicates are.
  const std::vector<std::string> many(kMaxAccounts + 1, a);
  loaded = load_accounts(many, console);
  ASSERT_TRUE(loaded.refused);
  EXPECT_EQ(*loaded.refused, "At most 64 accounts, not 65");
  // Here dir.file only supplies a path, unlike the fixture's own file(), so nothing exists there
  // to open.
  const LoadedAccounts none = load_accounts({dir.file("missing.rc")}, console);
  ASSERT_TRUE(none.refused);
  EXPECT_NE(none.refused->find("Cannot open"), std::string::npos);
}

}  // namespace
}  // namespace dovetel::daemon
