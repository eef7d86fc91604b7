// The bearer token that guards doveteld's HTTP front, read from a file of
// the user's that nobody else may read ("--http-token-file FILE").
#pragma once

#include <cstddef>
#include <string>
#include <variant>

namespace dovetel::daemon {

// A token shorter than this guards too little to be taken: 16 characters,
// 96 bits as base64. `head -c 32 /dev/urandom | base64` makes 44.
inline constexpr std::size_t kMinTokenSize = 16;
// And longer than this is no token.
inline constexpr std::size_t kMaxTokenSize = 4096;

struct TokenRefused {
  std::string why;  // a sentence for the log; never holds the token
};

// The file's first line, without its line feed and a carriage return
// before it. The file must be a regular file, the user's, with no access
// for the group or others (the check looks at the opened file itself); the
// token must be kMinTokenSize to kMaxTokenSize bytes of printable ASCII,
// which is what an Authorization header carries.
std::variant<std::string, TokenRefused> read_token_file(const std::string& path);

}  // namespace dovetel::daemon
