// What dovetel-server knows of the dovetel program's passwords.
#pragma once

#include <cstddef>

namespace dovetel::server {

// The longest password the dovetel program sends: its own limit is
// dovetel::front::kMaxPassword (front/src/settings.hpp), and
// tests/server/add_account_test.cpp checks that the two agree. add-account
// warns when an account gets a longer password, since dovetel could never
// log in to that account. The protocol itself takes longer ones
// (kMaxLoginPassword).
inline constexpr std::size_t kMaxDovetelPassword = 11;

}  // namespace dovetel::server
