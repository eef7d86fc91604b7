// Accounts for the load generator. Checking a password as dovetel-server
// stores it (yescrypt) costs about 60 ms of CPU, so ten thousand accounts
// cannot be made one by one with `dovetel-server add-account`. Instead the
// server's own add-account creates the database (its schema is then the
// server's own) and the accounts it asks for, and the rest are written
// straight into the accounts table in one transaction, all with one
// MD5-crypt hash of the same password, which the server's check accepts.
// Stored messages are written the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dovetel::bench {

using Uin = std::uint32_t;

// Messages kept for one recipient before the server starts.
struct StoredBacklog {
  Uin recipient = 0;
  Uin sender = 0;
  std::size_t count = 0;
  std::size_t text_length = 100;
};

// The first of the accounts written directly, whose UINs follow one another.
inline constexpr Uin kFirstCheap = 200000;

struct AccountPlan {
  // Made by the server's add-account, with its real password hash; at
  // least one, which creates the database.
  std::size_t slow_accounts = 1;
  // Written directly: UINs first_cheap, first_cheap + 1, ...
  Uin first_cheap = kFirstCheap;
  std::size_t cheap_accounts = 0;
  std::vector<StoredBacklog> stored;
};

// Fills the existing, empty state directory dir for server `program`; every
// account gets `password`. Returns the UINs of the slow accounts. Throws
// std::runtime_error.
std::vector<Uin> prepare_accounts(const std::string& program, const std::string& dir,
                                  const std::string& password, const AccountPlan& plan);

// A salted MD5-crypt ("$1$") hash of password, made with libcrypt.
std::string md5_crypt_hash(const std::string& password);

}  // namespace dovetel::bench
