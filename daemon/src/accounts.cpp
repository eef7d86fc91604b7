/*
 * Turns a list of configuration files into checked accounts, finds one by name and describes
 * accounts as JSON. Loading is all or nothing: the first refusal empties the list and leaves only
 * its reason. The name given to an account during loading is what lookups compare and what the
 * JSON reports.
 */
#include "accounts.hpp"

#include <set>

namespace dovetel::daemon {

LoadedAccounts load_accounts(const std::vector<std::string>& paths, front::Console& console) {
  LoadedAccounts loaded;
  // Checked before any file is opened: 64 paths pass, 65 are refused.
  if (paths.size() > kMaxAccounts) {
    loaded.refused = "At most " + std::to_string(kMaxAccounts) + " accounts, not " +
                     std::to_string(paths.size());
    return loaded;
  }
  std::set<std::int32_t> uins;
  for (const std::string& path : paths) {
    Account account;
    account.path = path;
    if (auto refused = front::read_account_file(path, account.settings, console)) {
      loaded.refused = std::move(refused);
      loaded.accounts.clear();
      return loaded;
    }
    const front::SenderSettings& s = account.settings;
    // Only the first missing setting is named, in the order UIN, password, server.
    const char* missing = nullptr;
    if (s.own_uin <= 0) {
      missing = "no UIN (uid=)";
    } else if (s.password[0] == '\0') {
      missing = "no password (password= or password_file=)";
    } else if (!s.server_named && s.server_host.empty()) {
      missing = "no server (icqhost=)";
    }
    if (missing != nullptr) {
      loaded.refused = path + ": " + missing;
      loaded.accounts.clear();
      return loaded;
    }
    // insert reports false for a UIN already in the set, so two files with uid=1001 are refused at
    // the second.
    if (!uins.insert(s.own_uin).second) {
      loaded.refused = path + ": the account " + std::to_string(s.own_uin) + " is named twice";
      loaded.accounts.clear();
      return loaded;
    }
    account.name = std::to_string(s.own_uin);
    loaded.accounts.push_back(std::move(account));
  }
  return loaded;
}

const Account* find_account(const std::vector<Account>& accounts,
                            const std::optional<std::string>& name) {
  // The result points into the vector and is valid only until that changes. Names compare as text,
  // so "0123" does not find "123".
  if (!name) return accounts.empty() ? nullptr : &accounts.front();
  for (const Account& account : accounts) {
    if (account.name == *name) return &account;
  }
  return nullptr;
}

nlohmann::json account_json(const Account& account) {
  const front::SenderSettings& s = account.settings;
  return {{"account", account.name},
          {"uin", s.own_uin},
          {"server", front::server_text(s.server_host, s.server_port)},
          {"inbox", s.inbox_file ? nlohmann::json(*s.inbox_file) : nlohmann::json()}};
}

nlohmann::json accounts_json(const std::vector<Account>& accounts) {
  // Starting from array() makes an empty list print as [] rather than null.
  nlohmann::json list = nlohmann::json::array();
  for (const Account& account : accounts) list.push_back(account_json(account));
  return list;
}

}  // namespace dovetel::daemon
