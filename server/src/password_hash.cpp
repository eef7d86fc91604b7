#include "password_hash.hpp"

#include <crypt.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace dovetel::server {
namespace {

// crypt(3)'s working area (about 32 KB, so kept on the heap), zeroed before
// use as crypt_rn requires and wiped afterwards, since it holds state
// derived from the password.
struct CryptWork {
  crypt_data data{};
  CryptWork() = default;
  CryptWork(const CryptWork&) = delete;
  CryptWork& operator=(const CryptWork&) = delete;
  ~CryptWork() { explicit_bzero(&data, sizeof data); }
};

// The hash of password under setting (a salt or a whole stored hash), or an
// empty string when crypt(3) refuses.
std::string run_crypt(const std::string& password, const char* setting) {
  auto work = std::make_unique<CryptWork>();
  const char* out =
      crypt_rn(password.c_str(), setting, &work->data, static_cast<int>(sizeof work->data));
  if (out == nullptr || out[0] == '*' || out[0] == '\0') return {};
  return out;
}

// Whether a and b are equal, taking the same time wherever they differ.
bool equal_in_constant_time(std::string_view a, std::string_view b) {
  volatile unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = a.size() > b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto ca = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
    const auto cb = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
    diff = diff | (ca ^ cb);
  }
  return diff == 0;
}

// crypt(3) takes a C string: a zero byte would silently cut the password.
bool has_zero_byte(const std::string& password) { return password.find('\0') != std::string::npos; }

}  // namespace

std::string hash_password(const std::string& password) {
  if (has_zero_byte(password)) throw std::runtime_error("a password cannot contain a zero byte");
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
  // Fuzzing only: a method a thousand times cheaper, so that inputs which
  // register accounts run as fast as the rest. Never in a real build.
  const char* setting = crypt_gensalt_rn("$1$", 0, nullptr, 0, salt, sizeof salt);
#else
  const char* setting = crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt);
#endif
  if (setting == nullptr || setting[0] == '*') {
    setting = crypt_gensalt_rn("$6$", 0, nullptr, 0, salt, sizeof salt);
  }
  if (setting == nullptr || setting[0] == '*') {
    throw std::runtime_error("cannot make a salt for a password hash");
  }
  std::string hash = run_crypt(password, setting);
  if (hash.empty()) throw std::runtime_error("cannot hash the password");
  return hash;
}

bool verify_password(const std::string& password, const std::string& hash) {
  if (has_zero_byte(password) || hash.empty() || hash[0] == '*') return false;
  if (hash.find('\0') != std::string::npos) return false;
  const std::string produced = run_crypt(password, hash.c_str());
  if (produced.empty()) return false;
  return equal_in_constant_time(produced, hash);
}

}  // namespace dovetel::server
