/*
 * Keeps accounts and waiting messages in an SQLite database and answers queries about them.
 * Opening prepares the directory, the file, the journal mode and the schema in that order; after
 * that, calls typically build a Statement, bind its parameters, step it and copy the results out
 * before it is reset or finalized. Where several statements must hold together, a Transaction
 * encloses them and rolls back when an exception passes through. SQLite errors become StoreError
 * through fail. Two in-memory records sit beside the tables: accounts known to exist and mailbox
 * counts, the latter adjusted through mailbox_changed.
 */
#include "store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>

#include "password_hash.hpp"

// One Store is used by one thread at a time: a transaction spans several
// calls on the same connection.

namespace dovetel::server {
namespace {

// Kept in the file's user_version, which reads 0 in a new database, so real versions start at 1.
// Raising this number alone leaves an existing file as it is, because set_up_schema creates tables
// only when it finds 0.
constexpr int kSchemaVersion = 1;
// How long a call waits for a lock held by another connection before SQLite gives up and the call
// ends in a StoreError.
constexpr int kBusyTimeoutMs = 5000;

// Texts are BLOBs so that any bytes are kept as they are and compared
// bytewise. Message ids are never reused, so a late acknowledgement cannot
// delete a newer message.
constexpr const char* kSchema = R"sql(
CREATE TABLE accounts (
  uin INTEGER PRIMARY KEY CHECK (uin BETWEEN 1 AND 2147483647),
  password_hash TEXT NOT NULL,
  nick BLOB NOT NULL,
  first_name BLOB NOT NULL,
  last_name BLOB NOT NULL,
  email BLOB NOT NULL,
  auth INTEGER NOT NULL,
  ext_text1 BLOB NOT NULL,
  ext_text2 BLOB NOT NULL,
  ext_text3 BLOB NOT NULL,
  ext_text4 BLOB NOT NULL,
  ext_text5 BLOB NOT NULL,
  ext_number1 INTEGER NOT NULL,
  ext_flag1 INTEGER NOT NULL,
  ext_number2 INTEGER NOT NULL,
  ext_flag2 INTEGER NOT NULL
);
CREATE TABLE messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  recipient INTEGER NOT NULL,
  sender INTEGER NOT NULL,
  type INTEGER NOT NULL,
  text BLOB NOT NULL,
  stored_at INTEGER NOT NULL
);
CREATE INDEX messages_by_recipient ON messages (recipient, id);
)sql";

// The account columns in the order row_to_account reads them.
#define ACCOUNT_COLUMNS                                                                         \
  "uin, nick, first_name, last_name, email, auth, ext_text1, ext_text2, ext_text3, ext_text4, " \
  "ext_text5, ext_number1, ext_flag1, ext_number2, ext_flag2"

// sqlite3_errmsg describes the most recent call on the connection, so this must run before
// anything else uses db. A null db is what sqlite3_open_v2 leaves when it cannot allocate the
// connection.
[[noreturn]] void fail(sqlite3* db, const std::string& what) {
  throw StoreError("dovetel.db: " + what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

// Runs every statement in sql, which lets kSchema create both tables and the index in one call.
// Rows are discarded, so a value to be read needs a Statement.
void exec(sqlite3* db, const char* sql, const std::string& what) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, what);
}

// A prepared statement, finalized on destruction; or one kept prepared in
// cache for the next call (prepared on first use), reset on destruction.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql, std::string what) : db_(db), what_(std::move(what)) {
    // When this throws the destructor does not run, but nothing leaks: SQLite sets stmt_ to null
    // on a failed prepare.
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) fail(db_, what_);
  }
  // cache is a reference to a slot that keeps owning the prepared statement. sql is read only
  // while the slot is empty, so a slot must be used with one SQL text throughout. Two live
  // Statements on the same slot would share bindings and position, and the first one destroyed
  // would reset the other.
  Statement(sqlite3* db, sqlite3_stmt*& cache, const char* sql, std::string what)
      : db_(db), what_(std::move(what)), kept_(true) {
    if (cache == nullptr && sqlite3_prepare_v2(db, sql, -1, &cache, nullptr) != SQLITE_OK) {
      fail(db_, what_);
    }
    stmt_ = cache;
  }
  ~Statement() {
    // Callers such as find_account stop after the first row. Without the reset, the kept SELECT
    // would stay active and hold its read snapshot open; clearing the bindings also releases the
    // copied texts.
    if (kept_) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    } else {
      sqlite3_finalize(stmt_);
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameter indexes start at 1, while the column indexes of integer, blob and is_null start at
  // 0.
  void bind(int index, std::int64_t value) { check(sqlite3_bind_int64(stmt_, index, value)); }
  void bind_blob(int index, const std::string& value) {
    // data() is never null, so an empty string stays an empty BLOB.
    check(sqlite3_bind_blob(stmt_, index, value.data(), static_cast<int>(value.size()),
                            SQLITE_TRANSIENT));
  }
  void bind_text(int index, const std::string& value) {
    check(sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                            SQLITE_TRANSIENT));
  }
  void bind_null(int index) { check(sqlite3_bind_null(stmt_, index)); }

  // True while there is a row to read.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, what_);
  }
  // SQLite refuses a bind on a statement that has been stepped and not reset, so loops call this
  // between rounds. The reset's return code only repeats an error that step has already thrown
  // for.
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

  std::int64_t integer(int column) { return sqlite3_column_int64(stmt_, column); }
  std::string blob(int column) {
    // The pointer is valid only until the statement moves on or is reset, hence the copy into a
    // string. SQLite gives a null pointer for a zero-length BLOB as well as for NULL, so both come
    // back as an empty string.
    const void* data = sqlite3_column_blob(stmt_, column);
    const int size = sqlite3_column_bytes(stmt_, column);
    if (data == nullptr || size <= 0) return {};
    return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
  }
  bool is_null(int column) { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  sqlite3_stmt* handle() { return stmt_; }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) fail(db_, what_);
  }

  sqlite3* db_;
  std::string what_;
  sqlite3_stmt* stmt_ = nullptr;
  bool kept_ = false;
};

// BEGIN IMMEDIATE on construction; rolled back unless committed.
class Transaction {
 public:
  Transaction(sqlite3* db, std::string what) : db_(db), what_(std::move(what)) {
    // IMMEDIATE takes the write lock at once, so what is read inside the transaction cannot be
    // changed by another connection before the writes that depend on it. If this throws, no
    // transaction is open and the destructor does not run.
    exec(db_, "BEGIN IMMEDIATE", what_ + ": starting a transaction");
  }
  ~Transaction() {
    // Also reached when COMMIT itself failed, since committed_ is set only after it succeeds. The
    // result is ignored because a destructor must not throw. Statements declared after the
    // Transaction are destroyed before it, so none is active during the rollback.
    if (!committed_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit() {
    exec(db_, "COMMIT", what_ + ": committing");
    committed_ = true;
  }

 private:
  sqlite3* db_;
  std::string what_;
  bool committed_ = false;
};

// Works on byte values, independent of the locale: 'Q' (81) becomes 81 - 65 + 97 = 113, 'q', while
// bytes above 127 stay as they are. The length never changes, which ascii_fold relies on when it
// returns the result with the original size.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// SQL function ascii_fold(x): x as a BLOB with ASCII letters in lower case
// and every other byte unchanged.
void ascii_fold(sqlite3_context* context, int, sqlite3_value** args) {
  if (sqlite3_value_type(args[0]) == SQLITE_NULL) {
    sqlite3_result_null(context);
    return;
  }
  const void* data = sqlite3_value_blob(args[0]);
  const int size = sqlite3_value_bytes(args[0]);
  if (data == nullptr || size <= 0) {
    // An empty value must stay an empty BLOB here, because a null pointer handed to
    // sqlite3_result_blob would turn it into NULL.
    sqlite3_result_zeroblob(context, 0);
    return;
  }
  const std::string folded =
      ascii_lower(std::string(static_cast<const char*>(data), static_cast<std::size_t>(size)));
  sqlite3_result_blob(context, folded.data(), size, SQLITE_TRANSIENT);
}

// Reads by position, so ACCOUNT_COLUMNS, these indexes and the bind order in add_account_with_hash
// must change together. The five extended texts are columns 6 to 10. The password hash is not
// among the columns and so never reaches an Account.
Account row_to_account(Statement& row) {
  Account account;
  account.uin = static_cast<Uin>(row.integer(0));
  account.nick = row.blob(1);
  account.first_name = row.blob(2);
  account.last_name = row.blob(3);
  account.email = row.blob(4);
  account.auth = static_cast<std::int8_t>(row.integer(5));
  for (int i = 0; i < 5; ++i) account.ext_texts[static_cast<std::size_t>(i)] = row.blob(6 + i);
  account.ext_number1 = static_cast<std::uint16_t>(row.integer(11));
  account.ext_flag1 = static_cast<std::int8_t>(row.integer(12));
  account.ext_number2 = static_cast<std::uint16_t>(row.integer(13));
  account.ext_flag2 = static_cast<std::int8_t>(row.integer(14));
  return account;
}

// Creates the file readable by its owner only, before SQLite opens it; the
// journal files SQLite makes take the same permissions.
void create_private_file(const std::string& path) {
  // The mode applies only when this call creates the file; an existing database keeps its
  // permissions, and without O_TRUNC its contents too.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw StoreError("cannot open " + path + ": " + std::strerror(errno));
  }
  ::close(fd);
}

// A missing state directory is made, readable by its owner only (any
// missing parents as the umask allows); one that exists is left as it is.
void make_state_directory(const std::string& dir) {
  if (dir.empty()) throw StoreError("no state directory given");
  std::error_code error;
  if (std::filesystem::is_directory(dir, error)) return;
  const std::filesystem::path path(dir);
  if (path.has_parent_path() && path.parent_path() != path) {
    // For "/srv/a/state" this makes "/srv/a", and mkdir below then makes "state" with mode 0700.
    // An error here is not examined, because a parent that is still missing makes mkdir fail and
    // report it.
    std::filesystem::create_directories(path.parent_path(), error);
  }
  // EEXIST is accepted because another process may have made the directory since the check above.
  // If the name belongs to something other than a directory, creating the database file inside it
  // fails next.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw StoreError("cannot make the state directory " + dir + ": " + std::strerror(errno));
  }
}

void set_up_schema(sqlite3* db) {
  // Reading the version and creating the tables share one write transaction. If two processes
  // start on a new file, the second waits, then reads version 1 and creates nothing. A process
  // killed halfway leaves version 0 and no tables, so the next start begins afresh.
  Transaction transaction(db, "setting up the schema");
  std::int64_t found = 0;
  {
    Statement version(db, "PRAGMA user_version", "reading the schema version");
    if (!version.step()) fail(db, "reading the schema version");
    found = version.integer(0);
  }
  if (found > kSchemaVersion) {
    throw StoreError("dovetel.db: schema version " + std::to_string(found) +
                     " is newer than this server knows (" + std::to_string(kSchemaVersion) + ")");
  }
  if (found == 0) {
    exec(db, kSchema, "creating the tables");
    exec(db, ("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str(),
         "recording the schema version");
  }
  transaction.commit();
}

}  // namespace

Store::Store(const std::string& state_dir) {
  make_state_directory(state_dir);
  const std::string path = (std::filesystem::path(state_dir) / "dovetel.db").string();
  create_private_file(path);
  const int rc =
      sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // The destructor does not run for an object whose constructor throws, so the connection is
  // closed in the handler. That includes a failed open, which usually still yields a handle that
  // has to be closed.
  try {
    if (rc != SQLITE_OK) fail(db_, "opening " + path);
    sqlite3_extended_result_codes(db_, 1);
    if (sqlite3_busy_timeout(db_, kBusyTimeoutMs) != SQLITE_OK) fail(db_, "setting busy timeout");
    // WAL with synchronous=FULL: a returned change survives a killed process
    // and a power loss alike.
    {
      Statement journal(db_, "PRAGMA journal_mode = WAL", "choosing the journal mode");
      if (!journal.step() || ascii_lower(journal.blob(0)) != "wal") {
        throw StoreError("dovetel.db: cannot use write-ahead logging in " + state_dir);
      }
    }
    exec(db_, "PRAGMA synchronous = FULL", "choosing the sync mode");
    if (sqlite3_create_function_v2(db_, "ascii_fold", 1,
                                   SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                   ascii_fold, nullptr, nullptr, nullptr) != SQLITE_OK) {
      fail(db_, "registering ascii_fold");
    }
    set_up_schema(db_);
  } catch (...) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw;
  }
}

Store::~Store() {
  // Kept statements go first, since sqlite3_close_v2 keeps a connection alive until its last
  // statement is finalized. Slots never used are null, which sqlite3_finalize accepts.
  for (sqlite3_stmt* kept : kept_) sqlite3_finalize(kept);
  sqlite3_close_v2(db_);
}

Uin Store::add_account(const Account& details, const std::string& password) {
  if (password.empty()) throw StoreError("adding an account: the password is empty");
  // Checked here as well as in add_account_with_hash, so that an impossible UIN is refused before
  // the time for hashing is spent.
  if (details.uin > kMaxUin) {
    throw StoreError("adding an account: UIN " + std::to_string(details.uin) + " is above " +
                     std::to_string(kMaxUin));
  }
  // Hashing is slow on purpose: done before the write lock is taken.
  std::string hash;
  try {
    hash = hash_password(password);
  } catch (const std::runtime_error& e) {
    throw StoreError(std::string("adding an account: ") + e.what());
  }
  return add_account_with_hash(details, hash);
}

Uin Store::add_account_with_hash(const Account& details, const std::string& hash) {
  if (hash.empty()) throw StoreError("adding an account: the password hash is empty");
  if (details.uin > kMaxUin) {
    throw StoreError("adding an account: UIN " + std::to_string(details.uin) + " is above " +
                     std::to_string(kMaxUin));
  }
  Transaction transaction(db_, "adding an account");
  Uin uin = details.uin;
  if (uin == 0) {
    // The next UIN is one above the highest, but at least kFirstUin: an empty table gives 100000,
    // a highest of 42 also gives 100000, and a highest of 100004 gives 100005. Gaps below the
    // highest are not filled, so once kMaxUin is held, assignment fails even if lower numbers are
    // free.
    std::int64_t top = 0;
    {
      Statement highest(db_, "SELECT max(uin) FROM accounts", "finding the highest UIN");
      // max() over an empty table still returns one row, holding NULL, so a row alone does not
      // prove that there is an account.
      if (highest.step() && !highest.is_null(0)) top = highest.integer(0);
    }
    if (top >= kMaxUin) throw StoreError("adding an account: no UIN left to assign");
    uin = static_cast<Uin>(top + 1 > kFirstUin ? top + 1 : kFirstUin);
  } else {
    // The primary key would refuse a duplicate anyway; asking first gives the caller a message
    // naming the UIN. The write lock keeps the answer true until the insert.
    bool taken = false;
    {
      Statement select(db_, "SELECT 1 FROM accounts WHERE uin = ?1", "checking the UIN");
      select.bind(1, uin);
      taken = select.step();
    }
    if (taken) throw StoreError("adding an account: UIN " + std::to_string(uin) + " is taken");
  }

  Statement insert(db_,
                   "INSERT INTO accounts (" ACCOUNT_COLUMNS
                   ", password_hash) VALUES "
                   "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)",
                   "adding an account");
  insert.bind(1, uin);
  insert.bind_blob(2, details.nick);
  insert.bind_blob(3, details.first_name);
  insert.bind_blob(4, details.last_name);
  insert.bind_blob(5, details.email);
  insert.bind(6, details.auth);
  // Parameters are one above the column positions in row_to_account: the texts are ?7 to ?11 here
  // and columns 6 to 10 there. The hash comes last, as ?16.
  for (int i = 0; i < 5; ++i) {
    insert.bind_blob(7 + i, details.ext_texts[static_cast<std::size_t>(i)]);
  }
  insert.bind(12, details.ext_number1);
  insert.bind(13, details.ext_flag1);
  insert.bind(14, details.ext_number2);
  insert.bind(15, details.ext_flag2);
  insert.bind_text(16, hash);
  insert.step();
  transaction.commit();
  return uin;
}

std::optional<Account> Store::find_account(Uin uin) {
  Statement select(db_, kept_[kFindAccount],
                   "SELECT " ACCOUNT_COLUMNS " FROM accounts WHERE uin = ?1",
                   "looking up an account");
  select.bind(1, uin);
  if (!select.step()) return std::nullopt;
  return row_to_account(select);
}

bool Store::account_exists(Uin uin) {
  if (known_accounts_.count(uin) != 0) return true;
  // Only a positive answer is remembered. An unknown UIN is looked up again each time, because the
  // account may be added later.
  if (!find_account(uin)) return false;
  known_accounts_.insert(uin);
  return true;
}

bool Store::check_password(Uin uin, const std::string& password) {
  const auto hash = password_hash(uin);
  return hash && verify_password(password, *hash);
}

std::optional<std::string> Store::password_hash(Uin uin) {
  Statement select(db_, kept_[kPasswordHash], "SELECT password_hash FROM accounts WHERE uin = ?1",
                   "looking up a password hash");
  select.bind(1, uin);
  if (!select.step()) return std::nullopt;
  // The column is TEXT, and reading it as a BLOB yields the same bytes.
  return select.blob(0);
}

bool Store::update_basic_info(Uin uin, const std::string& nick, const std::string& first_name,
                              const std::string& last_name, const std::string& email,
                              std::int8_t auth) {
  Statement update(db_,
                   "UPDATE accounts SET nick = ?2, first_name = ?3, last_name = ?4, email = ?5, "
                   "auth = ?6 WHERE uin = ?1",
                   "updating an account");
  update.bind(1, uin);
  update.bind_blob(2, nick);
  update.bind_blob(3, first_name);
  update.bind_blob(4, last_name);
  update.bind_blob(5, email);
  update.bind(6, auth);
  update.step();
  // Counts the rows the WHERE clause matched, not those whose values differ, so saving identical
  // details still returns true.
  return sqlite3_changes(db_) > 0;
}

std::vector<Account> Store::search(const std::string& nick, const std::string& first_name,
                                   const std::string& last_name, const std::string& email,
                                   std::size_t limit) {
  std::vector<Account> found;
  if (limit == 0 || (nick.empty() && first_name.empty() && last_name.empty() && email.empty())) {
    return found;
  }
  // An empty field is bound as NULL and matches any account.
  Statement select(db_,
                   "SELECT " ACCOUNT_COLUMNS
                   " FROM accounts WHERE (?1 IS NULL OR ascii_fold(nick) = ?1)"
                   " AND (?2 IS NULL OR ascii_fold(first_name) = ?2)"
                   " AND (?3 IS NULL OR ascii_fold(last_name) = ?3)"
                   " AND (?4 IS NULL OR ascii_fold(email) = ?4)"
                   " ORDER BY uin LIMIT ?5",
                   "searching accounts");
  // Searching for nick "Ann" alone binds ?1 to "ann" and ?2 to ?4 to NULL, which leaves only the
  // nick to compare. Both sides are folded and both are BLOBs; SQLite never treats a TEXT as equal
  // to a BLOB. The folded columns have no index, so accounts are examined row by row.
  const std::string* fields[] = {&nick, &first_name, &last_name, &email};
  for (int i = 0; i < 4; ++i) {
    const std::string& field = *fields[i];
    if (field.empty()) {
      select.bind_null(i + 1);
    } else {
      select.bind_blob(i + 1, ascii_lower(field));
    }
  }
  // Without the cap, a limit above the signed range would be cast to a negative number, which
  // SQLite takes as no limit at all.
  constexpr auto kMaxLimit = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
  select.bind(5, static_cast<std::int64_t>(limit < kMaxLimit ? limit : kMaxLimit));
  while (select.step()) found.push_back(row_to_account(select));
  return found;
}

std::int64_t Store::store_message(Uin recipient, Uin sender, std::uint16_t type,
                                  const std::string& text, std::time_t stored_at) {
  Statement insert(db_,
                   "INSERT INTO messages (recipient, sender, type, text, stored_at) "
                   "VALUES (?1, ?2, ?3, ?4, ?5)",
                   "storing a message");
  insert.bind(1, recipient);
  insert.bind(2, sender);
  insert.bind(3, type);
  insert.bind_blob(4, text);
  insert.bind(5, static_cast<std::int64_t>(stored_at));
  insert.step();
  // Reached only when step has not thrown. Outside an explicit transaction the single INSERT
  // commits by itself, so the count follows a change that is already stored.
  mailbox_changed(recipient, 1);
  return sqlite3_last_insert_rowid(db_);
}

void Store::store_messages(const NewMessage* messages, std::size_t count) {
  if (count == 0) return;
  std::vector<std::int64_t> ids(count);
  commit_messages(messages, count, ids.data(), nullptr, 0);
}

// Preconditions: ids has room for count entries, and either array may be null when its own count
// is 0. The order is sync mode, transaction, then mailbox counts, so that a rollback leaves the
// counts untouched.
void Store::commit_messages(const NewMessage* messages, std::size_t count, std::int64_t* ids,
                            const DeliveredMessage* delivered, std::size_t delivered_count) {
  if (count == 0 && delivered_count == 0) return;
  // Which of the delivered rows were there to delete; counted once the
  // transaction holds.
  gone_.assign(delivered_count, false);
  const bool deletes_only = count == 0;
  // Has to precede the transaction, because SQLite does not change this setting inside one.
  if (deletes_only) exec(db_, "PRAGMA synchronous = NORMAL", "choosing the sync mode");
  // Restores full syncing on every way out, exceptions included. Being declared outside the block
  // below, it is destroyed after the Transaction has committed or rolled back, when the setting
  // can be changed again.
  struct FullSync {
    sqlite3* db;
    bool restore;
    ~FullSync() {
      if (restore) sqlite3_exec(db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
    }
  } full_sync_again{db_, deletes_only};
  {
    Transaction transaction(db_, "storing messages");
    if (count > 0) {
      Statement insert(db_, kept_[kInsertMessage],
                       "INSERT INTO messages (recipient, sender, type, text, stored_at) "
                       "VALUES (?1, ?2, ?3, ?4, ?5)",
                       "storing messages");
      for (std::size_t i = 0; i < count; ++i) {
        const NewMessage& m = messages[i];
        insert.bind(1, m.recipient);
        insert.bind(2, m.sender);
        insert.bind(3, m.type);
        insert.bind_blob(4, m.text);
        insert.bind(5, static_cast<std::int64_t>(m.stored_at));
        insert.step();
        insert.reset();
        // Must be read before the next insert on this connection. If a later step throws, the ids
        // already written belong to rows that were rolled back, and the same numbers can be given
        // out again, so callers must not use them.
        ids[i] = sqlite3_last_insert_rowid(db_);
      }
    }
    if (delivered_count > 0) {
      Statement remove(db_, kept_[kDeleteMessage],
                       "DELETE FROM messages WHERE id = ?1 AND recipient = ?2",
                       "deleting delivered messages");
      for (std::size_t i = 0; i < delivered_count; ++i) {
        remove.bind(1, delivered[i].id);
        remove.bind(2, delivered[i].recipient);
        remove.step();
        remove.reset();
        // With the same id listed twice, the first delete finds the row and the second finds none,
        // so the mailbox count drops by one only. An id belonging to another recipient also counts
        // as not found.
        gone_[i] = sqlite3_changes(db_) > 0;
      }
    }
    transaction.commit();
  }
  // Runs only after the commit. A known count of 5 with two messages stored and one row deleted
  // ends as 5 + 1 + 1 - 1 = 6.
  for (std::size_t i = 0; i < count; ++i) mailbox_changed(messages[i].recipient, 1);
  for (std::size_t i = 0; i < delivered_count; ++i) {
    if (gone_[i]) mailbox_changed(delivered[i].recipient, -1);
  }
}

std::int64_t Store::last_message_id() {
  // SQLite keeps this row for an AUTOINCREMENT table and creates it at the first insert. Unlike
  // max(id), it does not fall when the newest messages are deleted.
  Statement select(db_, "SELECT seq FROM sqlite_sequence WHERE name = 'messages'",
                   "reading the last message id");
  return select.step() ? select.integer(0) : 0;
}

void Store::messages_after(Uin recipient, std::int64_t after_id, std::int64_t through_id,
                           std::size_t limit, std::vector<StoredMessage>& out) {
  std::size_t found = 0;
  if (limit > 0) {
    Statement select(db_, kept_[kMessagesAfter],
                     "SELECT id, sender, type, text, stored_at FROM messages "
                     "WHERE recipient = ?1 AND id > ?2 AND id <= ?3 ORDER BY id LIMIT ?4",
                     "reading stored messages");
    select.bind(1, recipient);
    select.bind(2, after_id);
    select.bind(3, through_id);
    select.bind(4, static_cast<std::int64_t>(limit));
    while (select.step()) {
      // Existing elements are overwritten before new ones are added, so their string buffers serve
      // again. With three elements in out and two rows found, the first two are overwritten and
      // the final resize drops the third. A limit of 0 skips the query and empties out.
      if (found == out.size()) out.emplace_back();
      StoredMessage& message = out[found++];
      message.id = select.integer(0);
      message.sender = static_cast<Uin>(select.integer(1));
      message.type = static_cast<std::uint16_t>(select.integer(2));
      // Read through the handle rather than blob(), which would build a temporary string and
      // defeat the reuse of message.text.
      const void* data = sqlite3_column_blob(select.handle(), 3);
      const int size = sqlite3_column_bytes(select.handle(), 3);
      message.text.assign(static_cast<const char*>(data),
                          size > 0 && data != nullptr ? static_cast<std::size_t>(size) : 0);
      message.stored_at = static_cast<std::time_t>(select.integer(4));
    }
  }
  out.resize(found);
}

std::size_t Store::delete_messages_through(Uin recipient, std::int64_t last_id) {
  Statement remove(db_, "DELETE FROM messages WHERE recipient = ?1 AND id <= ?2",
                   "deleting stored messages");
  remove.bind(1, recipient);
  remove.bind(2, last_id);
  remove.step();
  // Read straight after the delete, before another statement on the connection can replace the
  // number.
  const auto gone = static_cast<std::size_t>(sqlite3_changes(db_));
  mailbox_changed(recipient, -static_cast<std::int64_t>(gone));
  return gone;
}

std::size_t Store::mailbox_size(Uin recipient) {
  if (auto known = mailbox_sizes_.find(recipient); known != mailbox_sizes_.end()) {
    return known->second;
  }
  Statement count(db_, "SELECT count(*) FROM messages WHERE recipient = ?1",
                  "counting stored messages");
  count.bind(1, recipient);
  const std::size_t size = count.step() ? static_cast<std::size_t>(count.integer(0)) : 0;
  // A count of zero is remembered too. From here on the table is not asked again for this
  // recipient, so changes made through another connection do not show.
  mailbox_sizes_[recipient] = size;
  return size;
}

// Only counts already taken are kept up to date; the others are counted
// when first asked for.
void Store::mailbox_changed(Uin recipient, std::int64_t by) {
  auto known = mailbox_sizes_.find(recipient);
  if (known == mailbox_sizes_.end()) return;
  // Signed arithmetic keeps a decrease from wrapping round: a count of 2 changed by -3 gives -1,
  // which is stored as 0 rather than as a huge size.
  const auto updated = static_cast<std::int64_t>(known->second) + by;
  known->second = updated > 0 ? static_cast<std::size_t>(updated) : 0;
}

// Loads the whole mailbox at once, with no limit; messages_after reads it in bounded portions.
std::vector<StoredMessage> Store::messages_for(Uin recipient) {
  Statement select(db_,
                   "SELECT id, sender, type, text, stored_at FROM messages "
                   "WHERE recipient = ?1 ORDER BY id",
                   "reading stored messages");
  select.bind(1, recipient);
  std::vector<StoredMessage> messages;
  while (select.step()) {
    StoredMessage message;
    message.id = select.integer(0);
    message.sender = static_cast<Uin>(select.integer(1));
    message.type = static_cast<std::uint16_t>(select.integer(2));
    message.text = select.blob(3);
    message.stored_at = static_cast<std::time_t>(select.integer(4));
    messages.push_back(std::move(message));
  }
  return messages;
}

void Store::delete_messages(Uin recipient, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return;
  // Without a surrounding transaction each delete would commit, and be synced, on its own. Ids
  // that are absent or addressed to someone else match no row and are passed over without an
  // error.
  Transaction transaction(db_, "deleting stored messages");
  Statement remove(db_, "DELETE FROM messages WHERE id = ?1 AND recipient = ?2",
                   "deleting stored messages");
  for (const std::int64_t id : ids) {
    remove.bind(1, id);
    remove.bind(2, recipient);
    remove.step();
    mailbox_changed(recipient, -sqlite3_changes(db_));
    remove.reset();
  }
  transaction.commit();
}

}  // namespace dovetel::server
