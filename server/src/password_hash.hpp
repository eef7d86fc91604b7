// Password hashing with crypt(3): salted yescrypt hashes, checked in
// constant time. Passwords are never kept or compared in the clear.
#pragma once

#include <string>

namespace dovetel::server {

// A new salted hash of password ("$y$..."). Throws std::runtime_error when
// the system cannot produce one.
std::string hash_password(const std::string& password);

// Whether password matches hash (any method crypt(3) knows).
bool verify_password(const std::string& password, const std::string& hash);

}  // namespace dovetel::server
