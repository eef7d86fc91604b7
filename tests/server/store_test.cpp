// The store against a real SQLite file in a fresh directory per test.
#include "store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "password_hash.hpp"
#include "support/temp_dir.hpp"

namespace dovetel::server {
namespace {

namespace fs = std::filesystem;

const std::string kPassword = "Zebra-Quartz-9917";

// An unopenable file reads as an empty string rather than failing, so a caller that expects
// something to be absent must also look for text known to be present. Binary mode keeps the bytes
// as they are on disk.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Ties references to the fields into a tuple, so one EXPECT_EQ compares them all. The tuple copies
// nothing: the account must outlive it, which a temporary inside a single EXPECT_EQ does. A field
// added to the comparison here is checked by the round-trip tests too.
auto fields(const Account& a) {
  return std::tie(a.uin, a.nick, a.first_name, a.last_name, a.email, a.auth, a.ext_texts,
                  a.ext_number1, a.ext_flag1, a.ext_number2, a.ext_flag2);
}

// The id and the stored time are compared along with the contents, so an expected message needs
// the id that store_message returned.
auto fields(const StoredMessage& m) {
  return std::tie(m.id, m.sender, m.type, m.text, m.stored_at);
}

std::vector<Uin> uins(const std::vector<Account>& accounts) {
  std::vector<Uin> result;
  for (const auto& a : accounts) result.push_back(a.uin);
  return result;
}

// A UIN of 0 asks the store to assign one; any other value is an explicit request. Fields not
// named here keep the defaults of Account.
Account named(const std::string& nick, const std::string& first = "", const std::string& last = "",
              const std::string& email = "", Uin uin = 0) {
  Account a;
  a.uin = uin;
  a.nick = nick;
  a.first_name = first;
  a.last_name = last;
  a.email = email;
  return a;
}

// Every field set, with bytes a text column must keep: high bytes, the
// 0xFE field separator, a zero byte, quotes.
Account full_account() {
  Account a;
  a.nick =
      "Mi\xfe"
      "ka\x80\xff";
  // The length is given because the constructor taking only a pointer would stop at the zero byte
  // and keep just "Jo".
  a.first_name = std::string("Jo\0hn", 5);
  a.last_name = "O'Brien\"; DROP TABLE accounts; --";
  a.email = "\xe9t\xe9@example.org";
  // A negative value shows that the sign survives storage. The numbers below do the same at the
  // edges: 65535 fills 16 unsigned bits, and -128 and 127 are the ends of a signed byte.
  a.auth = -1;
  // The empty third text must come back in its own place; dropping it would shift the two after
  // it.
  a.ext_texts = {"Minsk", "\xc1\xe5\xeb\xe0\xf0\xf3\xf1\xfc", "", "http://example.org/\xfe",
                 "about\r\nme"};
  a.ext_number1 = 65535;
  a.ext_flag1 = -128;
  a.ext_number2 = 375;
  a.ext_flag2 = 127;
  return a;
}

class StoreTest : public ::testing::Test {
 protected:
  fs::path db_path() const { return fs::path(dir) / "dovetel.db"; }

  // Declared before dir because members are initialised in declaration order and dir takes its
  // value from state.path(). gtest builds a new fixture for each test, so no test sees another's
  // database.
  test::TempDir state{"dovetel-store"};
  const std::string dir = state.path();
};

// The inner scope closes the first store, so the second can only answer from what reached the
// disk.
TEST_F(StoreTest, AccountKeepsEveryByteAcrossReopen) {
  Account stored = full_account();
  {
    Store store(dir);
    // The assigned UIN is copied into the expected account, since fields() compares it as well.
    stored.uin = store.add_account(stored, kPassword);
    ASSERT_TRUE(store.find_account(stored.uin).has_value());
    EXPECT_EQ(fields(*store.find_account(stored.uin)), fields(stored));
  }
  Store store(dir);
  const auto found = store.find_account(stored.uin);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(fields(*found), fields(stored));
  EXPECT_FALSE(store.find_account(stored.uin + 1).has_value());
}

TEST_F(StoreTest, ChecksThePasswordAcrossReopen) {
  Uin uin = 0;
  {
    Store store(dir);
    uin = store.add_account(named("nick"), kPassword);
    EXPECT_TRUE(store.check_password(uin, kPassword));
  }
  Store store(dir);
  EXPECT_TRUE(store.check_password(uin, kPassword));
  // A wrong password, an empty one and an unknown account all give a plain false, not an
  // exception.
  EXPECT_FALSE(store.check_password(uin, kPassword + "x"));
  EXPECT_FALSE(store.check_password(uin, ""));
  EXPECT_FALSE(store.check_password(uin + 1, kPassword));
}

TEST_F(StoreTest, FilesArePrivateAndNeverHoldThePassword) {
  const std::string nick = "Visible-Nick-4711";
  const fs::path wal = db_path().string() + "-wal";
  {
    Store store(dir);
    store.add_account(named(nick), kPassword);
    // Still open: the change sits in the write-ahead log.
    ASSERT_TRUE(fs::exists(wal));
    // Both files are read together because a fresh change may be in the log and not yet in the
    // main database.
    const std::string contents = read_file(db_path()) + read_file(wal);
    EXPECT_NE(contents.find(nick), std::string::npos);  // the right files are read
    EXPECT_TRUE(contents.find(kPassword) == std::string::npos);
    for (const auto& path : {db_path(), wal}) {
      struct stat st {};
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      // The mask 077 picks out the group and other permission bits: mode 0600 leaves 0 and passes,
      // while 0644 leaves 044 and fails.
      EXPECT_EQ(st.st_mode & 077, 0u) << path;
    }
  }
  std::string contents;
  // Closing the last connection normally folds the log into the database and removes it, so
  // whatever files remain are scanned instead of a fixed list.
  for (const auto& entry : fs::directory_iterator(dir)) contents += read_file(entry.path());
  EXPECT_NE(contents.find(nick), std::string::npos);
  EXPECT_TRUE(contents.find(kPassword) == std::string::npos);
}

// An assigned UIN is one above the highest stored, and never below kFirstUin. Adding 500 leaves
// the highest at kFirstUin + 1, so the next is kFirstUin + 2; adding 7000000 moves the next to
// 7000001. After reopening, 7000002 shows that the position comes from the database, not from
// memory.
TEST_F(StoreTest, AssignsUinsAfterTheHighest) {
  {
    Store store(dir);
    EXPECT_EQ(store.add_account(named("a"), kPassword), Store::kFirstUin);
    EXPECT_EQ(store.add_account(named("b"), kPassword), Store::kFirstUin + 1);
    // A low explicit UIN does not pull assignment down.
    EXPECT_EQ(store.add_account(named("c", "", "", "", 500), kPassword), 500u);
    EXPECT_EQ(store.add_account(named("d"), kPassword), Store::kFirstUin + 2);
    EXPECT_EQ(store.add_account(named("e", "", "", "", 7000000), kPassword), 7000000u);
    EXPECT_EQ(store.add_account(named("f"), kPassword), 7000001u);
  }
  Store store(dir);
  EXPECT_EQ(store.add_account(named("g"), kPassword), 7000002u);
  EXPECT_EQ(store.find_account(500)->nick, "c");
}

// One above the highest would be 11 here; the lower bound lifts it to kFirstUin.
TEST_F(StoreTest, AssignsFirstUinAboveOnlyLowAccounts) {
  Store store(dir);
  EXPECT_EQ(store.add_account(named("low", "", "", "", 10), kPassword), 10u);
  EXPECT_EQ(store.add_account(named("next"), kPassword), Store::kFirstUin);
}

struct Refusal {
  const char* name;
  Uin uin;
  bool empty_password;
};

// gtest finds this by argument-dependent lookup and prints the case's name in failures instead of
// the raw bytes of the struct.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

// StoreTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class StoreRefusal : public StoreTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(StoreRefusal, ThrowsAndStaysUsable) {
  Store store(dir);
  // This account is both the UIN that one case collides with and the highest in the store, which
  // fixes the UIN expected at the end.
  ASSERT_EQ(store.add_account(named("taken", "", "", "", 200000), kPassword), 200000u);
  const Refusal& r = GetParam();
  const std::string password = r.empty_password ? "" : kPassword;
  // Caught by hand rather than with EXPECT_THROW so that the message can be checked for the
  // password.
  try {
    store.add_account(named("refused", "", "", "", r.uin), password);
    ADD_FAILURE() << "no StoreError";
  } catch (const StoreError& e) {
    EXPECT_TRUE(std::string(e.what()).find(kPassword) == std::string::npos);
  }
  // Nothing was added and no transaction was left open.
  EXPECT_EQ(store.find_account(200000)->nick, "taken");
  EXPECT_TRUE(store.search("refused", "", "", "", 10).empty());
  // Had the refused explicit 300000 been kept, this would be 300001. An open transaction would be
  // likely to make this write fail.
  EXPECT_EQ(store.add_account(named("after"), kPassword), 200001u);
}

// The largest Uin is tried besides kMaxUin + 1 because adding one to it wraps to 0, the value that
// asks for assignment. The last argument turns each name into part of the test name, so names must
// be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Accounts, StoreRefusal,
                         ::testing::Values(Refusal{"taken_uin", 200000, false},
                                           Refusal{"above_max", Store::kMaxUin + 1, false},
                                           Refusal{"uint32_max", std::numeric_limits<Uin>::max(),
                                                   false},
                                           Refusal{"empty_password", 0, true},
                                           Refusal{"empty_password_explicit_uin", 300000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// With kMaxUin taken, assignment throws instead of wrapping or looking for a gap, although lower
// UINs are still free and can be asked for explicitly.
TEST_F(StoreTest, AcceptsTheLastUinThenRefusesToAssignPastIt) {
  Store store(dir);
  EXPECT_EQ(store.add_account(named("last", "", "", "", Store::kMaxUin), kPassword),
            Store::kMaxUin);
  EXPECT_THROW(store.add_account(named("overflow"), kPassword), StoreError);
  EXPECT_EQ(store.add_account(named("explicit", "", "", "", 42), kPassword), 42u);
}

TEST_F(StoreTest, UpdatesOnlyTheBasicInfo) {
  Account original = full_account();
  {
    Store store(dir);
    original.uin = store.add_account(original, kPassword);
    EXPECT_TRUE(store.update_basic_info(original.uin, "new\xfe\x80", "First", "", "E@x", 1));
    // Sending the same details again still finds the account.
    EXPECT_TRUE(store.update_basic_info(original.uin, "new\xfe\x80", "First", "", "E@x", 1));
  }
  Store store(dir);
  // Starting from a copy of the original and replacing five fields means that a change to any
  // other compared field fails the test.
  Account expected = original;
  expected.nick = "new\xfe\x80";
  expected.first_name = "First";
  expected.last_name = "";
  expected.email = "E@x";
  expected.auth = 1;
  const auto found = store.find_account(original.uin);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(fields(*found), fields(expected));
  EXPECT_TRUE(store.check_password(original.uin, kPassword));

  // An update for an unknown UIN returns false and must not create the account.
  EXPECT_FALSE(store.update_basic_info(original.uin + 1, "ghost", "", "", "", 0));
  EXPECT_FALSE(store.find_account(original.uin + 1).has_value());
}

// An empty string means the field is not part of the search. The expected UINs are in ascending
// order, which is the order the results must have.
struct SearchCase {
  const char* name;
  std::string nick, first, last, email;
  std::size_t limit;
  std::vector<Uin> expected;
};

void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }

// Five accounts, one with every searched field empty. They share one
// password hash, made once for the suite: hashing is slow on purpose.
class StoreSearchTest : public StoreTest {
 protected:
  static void SetUpTestSuite() { password_hash = hash_password(kPassword); }
  static void TearDownTestSuite() { password_hash.clear(); }

  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to use the empty
    // optional.
    ASSERT_FALSE(password_hash.empty());
    store.emplace(dir);
    // Added out of UIN order, and with nicks that sort in another order.
    for (const auto& a : {
             named("\xfe\x80x", "Alice", "Jones", "c@x", 1004),
             named("ALICE", "Bob", "Smith", "ALICE@example.org", 1002),
             named("Alice", "Alice", "Smith", "alice@example.org", 1001),
             named("Carol", "", "Sm\xc4th", "", 1003),  // 0xC4: Latin-1 capital A umlaut
             named("", "", "", "", 1005),
         }) {
      store->add_account_with_hash(a, password_hash);
    }
  }
  void TearDown() override { store.reset(); }

  static inline std::string password_hash;
  std::optional<Store> store;
};

class StoreSearch : public StoreSearchTest, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(StoreSearch, MatchesEveryGivenFieldIgnoringAsciiCase) {
  const SearchCase& c = GetParam();
  EXPECT_EQ(uins(store->search(c.nick, c.first, c.last, c.email, c.limit)), c.expected);
}

// For "every_given_field_must_match", the nick fits 1001 and 1002 and the first name 1001 and
// 1004, leaving 1001. With limit 1, "smith" gives 1001 although 1002 was added first. The
// all-empty search finds nothing, not even 1005, whose fields are all empty.
INSTANTIATE_TEST_SUITE_P(
    Fields, StoreSearch,
    ::testing::Values(SearchCase{"nick_any_case", "ALICE", "", "", "", 10, {1001, 1002}},
                      SearchCase{
                          "every_given_field_must_match", "alice", "alice", "", "", 10, {1001}},
                      SearchCase{"first_name_only", "", "aLiCe", "", "", 10, {1001, 1004}},
                      SearchCase{"last_name_only", "", "", "SMITH", "", 10, {1001, 1002}},
                      SearchCase{"email_only", "", "", "", "Alice@Example.ORG", 10, {1001, 1002}},
                      SearchCase{"non_ascii_bytes_exact", "", "", "SM\xc4TH", "", 10, {1003}},
                      SearchCase{"non_ascii_not_folded", "", "", "sm\xe4th", "", 10, {}},
                      SearchCase{"high_bytes", "\xfe\x80X", "", "", "", 10, {1004}},
                      SearchCase{"prefix_is_not_a_match", "ali", "", "", "", 10, {}},
                      SearchCase{"longer_is_not_a_match", "alice2", "", "", "", 10, {}},
                      SearchCase{"like_wildcards_are_plain", "%", "", "", "", 10, {}},
                      SearchCase{"like_underscore_is_plain", "_lice", "", "", "", 10, {}},
                      SearchCase{"all_empty_matches_nothing", "", "", "", "", 10, {}},
                      SearchCase{"limit_keeps_lowest_uins", "", "", "smith", "", 1, {1001}},
                      SearchCase{"limit_zero", "alice", "", "", "", 0, {}},
                      SearchCase{"no_such_account", "nobody", "", "", "", 10, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StoreSearchTest, ReturnsWholeAccounts) {
  const auto found = store->search("", "", "jones", "", 10);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(fields(found[0]), fields(named("\xfe\x80x", "Alice", "Jones", "c@x", 1004)));
}

TEST_F(StoreTest, MessagesComeOldestFirstAndOnlyTheRecipientsAreDeleted) {
  constexpr Uin kAnn = 100000, kBen = 100001;
  const std::string binary = std::string("hi\xfe", 3) + std::string("\0\x80\xff", 3);
  StoredMessage first{0, 7, 1, binary, 1000};
  StoredMessage second{0, 8, 4, "", 1001};
  // The literal is split because a hex escape takes every hex digit that follows: joined, the "de"
  // of "desc" would become part of it.
  StoredMessage bens{0, 7, 0x13,
                     "url\xfe"
                     "desc",
                     1002};
  {
    Store store(dir);
    first.id = store.store_message(kAnn, first.sender, first.type, first.text, first.stored_at);
    second.id =
        store.store_message(kAnn, second.sender, second.type, second.text, second.stored_at);
    bens.id = store.store_message(kBen, bens.sender, bens.type, bens.text, bens.stored_at);
    EXPECT_LT(first.id, second.id);

    const auto anns = store.messages_for(kAnn);
    ASSERT_EQ(anns.size(), 2u);
    EXPECT_EQ(fields(anns[0]), fields(first));
    EXPECT_EQ(fields(anns[1]), fields(second));
    EXPECT_TRUE(store.messages_for(kAnn + 99).empty());

    // Ben's id and an unknown id in Ann's list are left alone.
    store.delete_messages(kAnn, {first.id, bens.id, bens.id + 1000});
    // An empty list deletes nothing; it does not stand for all of the recipient's messages.
    store.delete_messages(kAnn, {});
  }
  Store store(dir);
  const auto anns = store.messages_for(kAnn);
  ASSERT_EQ(anns.size(), 1u);
  EXPECT_EQ(fields(anns[0]), fields(second));
  const auto ben = store.messages_for(kBen);
  ASSERT_EQ(ben.size(), 1u);
  EXPECT_EQ(fields(ben[0]), fields(bens));

  // A deleted id is never handed out again.
  store.delete_messages(kBen, {bens.id});
  EXPECT_TRUE(store.messages_for(kBen).empty());
  // Ben's message had the highest id, the case in which a plain SQLite rowid could be reused once
  // its row is gone.
  EXPECT_GT(store.store_message(kBen, 7, 1, "again", 1003), bens.id);
}

using StoreDeathTest = StoreTest;

// SIGKILL runs no destructors, so the child never closes its store; what the parent finds was made
// durable by the calls themselves. The "threadsafe" style would run the test again in a new
// process, with a fixture and directory of its own.
TEST_F(StoreDeathTest, ReturnedChangesSurviveAKilledProcess) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must share this test's directory
  EXPECT_EXIT(
      {
        Store store(dir);
        const Uin uin = store.add_account(named("before"), kPassword);
        store.update_basic_info(uin, "after", "", "", "", 1);
        store.store_message(uin, 9, 1, "kept", 5);
        std::raise(SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  Store store(dir);
  const auto found = store.find_account(Store::kFirstUin);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->nick, "after");
  EXPECT_TRUE(store.check_password(Store::kFirstUin, kPassword));
  const auto messages = store.messages_for(Store::kFirstUin);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "kept");
}

// Whether an account exists: true for one added before or after the first
// question, false for a UIN nobody has, and the same from a second store on
// the same database (nothing is remembered wrongly).
TEST_F(StoreTest, KnowsWhichAccountsExist) {
  Store store(dir);
  const Uin first = store.add_account({}, kPassword);
  EXPECT_TRUE(store.account_exists(first));
  EXPECT_TRUE(store.account_exists(first));
  EXPECT_FALSE(store.account_exists(first + 1));
  const Uin second = store.add_account({}, kPassword);
  // Makes sure the second account has the very UIN just reported as missing; otherwise the next
  // check would not show that the earlier answer was dropped.
  ASSERT_EQ(second, first + 1);
  EXPECT_TRUE(store.account_exists(second)) << "not remembered as missing";
  Store other(dir);
  EXPECT_TRUE(other.account_exists(second));
  EXPECT_FALSE(other.account_exists(Store::kMaxUin));
}

TEST_F(StoreTest, OpeningFailsWithStoreError) {
  // A state directory that cannot be made: a file stands in its way.
  std::ofstream(dir + "/plain") << "not a directory";
  EXPECT_THROW(Store(dir + "/plain/state"), StoreError);

  std::ofstream(db_path(), std::ios::binary) << std::string(4096, 'x');
  // Braces are needed: as a statement, Store(dir) would declare a variable named dir instead of
  // opening a store.
  EXPECT_THROW(Store{dir}, StoreError);
}

TEST_F(StoreTest, RefusesADatabaseFromANewerVersion) {
  { Store store(dir); }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path().c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
  // Closed before the store is tried, so that this connection cannot be the cause of the refusal.
  sqlite3_close(db);
  EXPECT_THROW(Store{dir}, StoreError);
}

}  // namespace
}  // namespace dovetel::server
