// The server's lasting state: accounts and the messages stored for users who
// were offline, in one SQLite database inside the state directory. Every
// change is committed before the call returns, so nothing is lost when the
// server stops, however it stops.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace dovetel::server {

using Uin = std::uint32_t;

// Texts are byte strings as the clients send them (not necessarily UTF-8);
// they are stored as such.
struct Account {
  Uin uin = 0;
  std::string nick;
  std::string first_name;
  std::string last_name;
  std::string email;
  std::int8_t auth = 0;  // authorization flag: 1 means no authorization needed
  // The extended information reply: five texts, two numbers, two flags.
  std::array<std::string, 5> ext_texts;
  std::uint16_t ext_number1 = 0;
  std::int8_t ext_flag1 = 0;
  std::uint16_t ext_number2 = 0;
  std::int8_t ext_flag2 = 0;
};

// A message to keep for an offline recipient.
struct NewMessage {
  Uin recipient = 0;
  Uin sender = 0;
  std::uint16_t type = 0;
  std::string text;  // without its zero byte
  std::time_t stored_at = 0;
};

// A stored message to delete once its recipient has it.
struct DeliveredMessage {
  Uin recipient = 0;
  std::int64_t id = 0;
};

struct StoredMessage {
  std::int64_t id = 0;
  Uin sender = 0;
  std::uint16_t type = 0;
  std::string text;  // without its zero byte
  std::time_t stored_at = 0;
};

class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Store {
 public:
  // Assigned UINs start here when no account holds a higher one.
  static constexpr Uin kFirstUin = 100000;
  // UINs are positive 32-bit signed numbers on the client side.
  static constexpr Uin kMaxUin = 2147483647;

  // Opens, creating when needed, the database file dovetel.db in state_dir,
  // and state_dir itself (mode 0700) when it is missing. Throws StoreError.
  explicit Store(const std::string& state_dir);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Adds an account with the given details and password (stored only as a
  // salted hash). details.uin 0 takes the next free UIN. Returns the UIN.
  // Throws StoreError when the UIN is taken or out of range, or the password
  // is empty.
  Uin add_account(const Account& details, const std::string& password);
  // The same with the password already hashed (hash_password), for callers
  // that hash elsewhere.
  Uin add_account_with_hash(const Account& details, const std::string& password_hash);
  std::optional<Account> find_account(Uin uin);
  // Whether the account exists: looked up once, then remembered (accounts
  // are never removed), so that each message costs no query for it.
  bool account_exists(Uin uin);
  // False for a wrong password and for an unknown UIN alike.
  bool check_password(Uin uin, const std::string& password);
  // The account's password hash, or nothing for an unknown UIN.
  std::optional<std::string> password_hash(Uin uin);
  // The basic details a client may change about itself. False when the
  // account does not exist.
  bool update_basic_info(Uin uin, const std::string& nick, const std::string& first_name,
                         const std::string& last_name, const std::string& email, std::int8_t auth);
  // Accounts whose every non-empty given field equals the account's field,
  // ignoring ASCII case; four empty fields match nothing. At most limit
  // accounts, in UIN order.
  std::vector<Account> search(const std::string& nick, const std::string& first_name,
                              const std::string& last_name, const std::string& email,
                              std::size_t limit);

  // Keeps a message for an offline recipient; returns its id.
  std::int64_t store_message(Uin recipient, Uin sender, std::uint16_t type, const std::string& text,
                             std::time_t stored_at);
  // Keeps count messages in one transaction: all of them once it returns,
  // none when it throws StoreError. Ids grow in the order given.
  void store_messages(const NewMessage* messages, std::size_t count);
  // Keeps count messages, writing their ids to ids (count of them), and
  // deletes the delivered ones, all in one transaction: all of it once it
  // returns, none when it throws StoreError. A transaction that only
  // deletes is not synced to the disk on its own (the next one that keeps
  // messages syncs it too): losing it to a power cut would only deliver
  // those messages again.
  void commit_messages(const NewMessage* messages, std::size_t count, std::int64_t* ids,
                       const DeliveredMessage* delivered, std::size_t delivered_count);
  // The highest message id given so far, 0 before the first.
  std::int64_t last_message_id();
  // The recipient's stored messages, oldest first.
  std::vector<StoredMessage> messages_for(Uin recipient);
  // At most limit of the recipient's stored messages whose ids are above
  // after_id and at most through_id, oldest first, into out (resized to what
  // was found; its strings are reused).
  void messages_after(Uin recipient, std::int64_t after_id, std::int64_t through_id,
                      std::size_t limit, std::vector<StoredMessage>& out);
  // Deletes the given messages, but only those addressed to recipient.
  void delete_messages(Uin recipient, const std::vector<std::int64_t>& ids);
  // Deletes the recipient's messages whose ids are at most last_id; returns
  // how many went. Ids only grow, so a message stored later is never among
  // them.
  std::size_t delete_messages_through(Uin recipient, std::int64_t last_id);
  // How many messages are stored for recipient: counted in the database the
  // first time, then kept up to date by this object's own changes.
  std::size_t mailbox_size(Uin recipient);

 private:
  void mailbox_changed(Uin recipient, std::int64_t by);

  sqlite3* db_ = nullptr;
  std::unordered_map<Uin, std::size_t> mailbox_sizes_;
  std::unordered_set<Uin> known_accounts_;  // at most one entry per account
  std::vector<bool> gone_;  // commit_messages: which deletes found their row
  // Statements of the busiest calls, prepared once and kept.
  enum KeptStatement {
    kFindAccount,
    kPasswordHash,
    kInsertMessage,
    kDeleteMessage,
    kMessagesAfter,
    kKeptCount
  };
  std::array<sqlite3_stmt*, kKeptCount> kept_{};
};

}  // namespace dovetel::server
