/*
 * Fills the server's database for a load run: some accounts are added through the server program,
 * the rest are written straight into its tables with SQL. prepare_accounts adds the first kind
 * before it opens dovetel.db, then puts the cheap accounts and the stored messages into one
 * transaction. Both inserting functions go through RowInserter, which keeps one prepared statement
 * for all its rows. Every failure is thrown as a runtime_error, and closing the connection without
 * a COMMIT drops all rows of the transaction.
 */
#include "load_accounts.hpp"

#include <crypt.h>
#include <sqlite3.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <utility>

#include "load_server.hpp"

namespace dovetel::bench {

namespace {

// The message is copied into the exception before unwinding finalizes statements or closes the
// connection. sqlite3_open_v2 leaves the handle null only when it cannot allocate it, hence "out
// of memory".
[[noreturn]] void fail(sqlite3* db, const std::string& what) {
  throw std::runtime_error("dovetel.db: " + what + ": " +
                           (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

void exec(sqlite3* db, const char* sql, const std::string& what) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, what);
}

// A prepared statement run once per row: bound, stepped, reset.
class RowInserter {
 public:
  RowInserter(sqlite3* db, const char* sql, std::string what) : db_(db), what_(std::move(what)) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) fail(db_, what_);
  }
  ~RowInserter() { sqlite3_finalize(stmt_); }
  RowInserter(const RowInserter&) = delete;
  RowInserter& operator=(const RowInserter&) = delete;

  void bind(int index, std::int64_t value) { check(sqlite3_bind_int64(stmt_, index, value)); }
  void bind_text(int index, const std::string& value) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the value need not outlive the call.
    check(sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                            SQLITE_TRANSIENT));
  }
  // An empty value becomes a zero-length blob, not NULL, because data() of a string is never null.
  void bind_blob(int index, const std::string& value) {
    check(sqlite3_bind_blob(stmt_, index, value.data(), static_cast<int>(value.size()),
                            SQLITE_TRANSIENT));
  }
  void insert() {
    if (sqlite3_step(stmt_) != SQLITE_DONE) fail(db_, what_);
    // Without the reset, the next bind would be refused with SQLITE_MISUSE. The reset keeps the
    // bound values, so a parameter not bound again repeats its last one.
    sqlite3_reset(stmt_);
  }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) fail(db_, what_);
  }

  sqlite3* db_;
  std::string what_;
  sqlite3_stmt* stmt_ = nullptr;
};

// The database the server created, open for one transaction of inserts.
class Database {
 public:
  explicit Database(const std::string& path) {
    // No SQLITE_OPEN_CREATE: a missing file is an error here instead of a new, empty database
    // without tables.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      fail(db_, "opening " + path);
    }
  }
  ~Database() { sqlite3_close_v2(db_); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  sqlite3* handle() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

void insert_accounts(sqlite3* db, const AccountPlan& plan, const std::string& hash) {
  // Empty details: the load never asks for them.
  RowInserter account(db,
                      "INSERT INTO accounts (uin, password_hash, nick, first_name, last_name, "
                      "email, auth, ext_text1, ext_text2, ext_text3, ext_text4, ext_text5, "
                      "ext_number1, ext_flag1, ext_number2, ext_flag2) "
                      "VALUES (?1, ?2, X'', X'', X'', X'', 1, X'', X'', X'', X'', X'', 0, 0, 0, 0)",
                      "adding accounts");
  for (std::size_t i = 0; i < plan.cheap_accounts; ++i) {
    // The UINs are consecutive: first_cheap 5000 with 3 accounts gives 5000, 5001 and 5002.
    account.bind(1, static_cast<std::int64_t>(plan.first_cheap) + static_cast<std::int64_t>(i));
    account.bind_text(2, hash);
    account.insert();
  }
}

void insert_stored(sqlite3* db, const StoredBacklog& backlog) {
  RowInserter message(db,
                      "INSERT INTO messages (recipient, sender, type, text, stored_at) "
                      "VALUES (?1, ?2, 1, ?3, ?4)",
                      "storing messages");
  const std::string text(backlog.text_length, 's');
  for (std::size_t i = 0; i < backlog.count; ++i) {
    message.bind(1, backlog.recipient);
    message.bind(2, backlog.sender);
    message.bind_blob(3, text);
    message.bind(4, static_cast<std::int64_t>(std::time(nullptr)));
    message.insert();
  }
}

}  // namespace

std::string md5_crypt_hash(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // "$1$" selects MD5-crypt; with null random bytes the library draws the salt itself, so each
  // call gives a different hash.
  const char* setting = crypt_gensalt_rn("$1$", 0, nullptr, 0, salt, sizeof salt);
  if (setting == nullptr || setting[0] == '*') throw std::runtime_error("no MD5-crypt salt");
  // crypt(3)'s working area is large; on the heap, zeroed as crypt_rn needs.
  auto work = std::make_unique<crypt_data>();
  const char* hash =
      crypt_rn(password.c_str(), setting, work.get(), static_cast<int>(sizeof *work));
  if (hash == nullptr || hash[0] == '*') throw std::runtime_error("MD5-crypt refused");
  // The hash points into the working area, so it is copied into the returned string before that
  // area is freed.
  return hash;
}

std::vector<Uin> prepare_accounts(const std::string& program, const std::string& dir,
                                  const std::string& password, const AccountPlan& plan) {
  std::vector<Uin> slow;
  // Runs at least once, even for 0 slow accounts, because the server has to create the database
  // opened below; 3 slow accounts still give 3.
  for (std::size_t i = 0; i < plan.slow_accounts || i == 0; ++i) {
    slow.push_back(add_account_with_server(program, dir, password));
  }
  Database db((std::filesystem::path(dir) / "dovetel.db").string());
  // IMMEDIATE takes the write lock now, so a database locked by another writer fails here and not
  // at the first insert.
  exec(db.handle(), "BEGIN IMMEDIATE", "starting a transaction");
  // Hashed once: all cheap accounts share the password, the salt and the hash.
  insert_accounts(db.handle(), plan, md5_crypt_hash(password));
  for (const StoredBacklog& backlog : plan.stored) insert_stored(db.handle(), backlog);
  exec(db.handle(), "COMMIT", "committing");
  return slow;
}

}  // namespace dovetel::bench
