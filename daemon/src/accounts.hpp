// The accounts doveteld keeps online. Each comes from a file in the
// program's configuration format (uid=, password= or password_file=,
// icqhost= and icqport=, inbox=, charset=), which must belong to the user
// and be private to them, as ~/.dovetelrc must. Requests name an account by
// its UIN, written in decimal.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "console.hpp"
#include "settings.hpp"

namespace dovetel::daemon {

// Accounts one daemon keeps online at most.
inline constexpr std::size_t kMaxAccounts = 64;

struct Account {
  std::string name;  // the UIN in decimal
  std::string path;  // the file it came from
  front::SenderSettings settings;
};

// The accounts of the files, in their order, or the first reason one of
// them is refused: a file that cannot be read or is not private, a refused
// setting, no UIN, no password, no server, the same UIN twice, or more
// than kMaxAccounts files.
struct LoadedAccounts {
  std::vector<Account> accounts;
  std::optional<std::string> refused;
};
LoadedAccounts load_accounts(const std::vector<std::string>& paths, front::Console& console);

// The account a request names (by name), or the first one when it names
// none; null when it names one that is not there.
const Account* find_account(const std::vector<Account>& accounts,
                            const std::optional<std::string>& name);

// What the `accounts` method answers for an account: its name, UIN,
// server and inbox; never its password.
nlohmann::json account_json(const Account& account);
nlohmann::json accounts_json(const std::vector<Account>& accounts);

}  // namespace dovetel::daemon
